// Connections of closed archive handles, kept for the next open of the same
// file in this process: a reopened archive (a backup committed and the next
// one opened, say) then finds the file's schema read and its statements
// prepared instead of doing both again.
//
// A connection is kept only when nothing is left open on it (no transaction,
// no held read), with its page cache given back. It is handed out again only
// for the same path opened the same way, while the path still names the file
// the connection has open (a file deleted and made anew is a new file), and
// only in the process that kept it (a forked child never touches its parent's
// connections). At most kMaxIdle connections are kept, none longer than
// kMaxIdleMs: older ones are closed at the next keep or take. Deleting an
// archive closes its kept connections first.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/kelvet/vfs.h"

namespace Kelvet {

class Db;

// How a connection was opened; only a connection opened the same way serves
// an open again.
enum class ConnectionKind { kWriter, kReader, kReaderOfReadOnlyFile };

namespace IdleConnections {

inline constexpr size_t kMaxIdle = 32;
inline constexpr uint64_t kMaxIdleMs = 60000;

// A kept connection of `path` opened as `kind`, when the file at `path` now
// is `identity`; null otherwise (a kept one of another file is closed).
std::unique_ptr<Db> Take(const std::string& path, ConnectionKind kind, const FileIdentity& identity);
// Keeps `db` when nothing is open on it and its file is still known; closes
// it otherwise.
void Keep(const std::string& path, ConnectionKind kind, std::unique_ptr<Db> db);
// Closes the kept connections of `path`.
void Forget(const std::string& path);
// The connections of `path` kept now.
size_t Count(const std::string& path);

}  // namespace IdleConnections
}  // namespace Kelvet
