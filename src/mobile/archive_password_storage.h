// The archive passwords a login session keeps, so that later requests can
// open an encrypted archive again without sending its password. Each password
// is filed under (archive name, password id) and lives for a fixed time
// (600 seconds) after it was stored or last prolonged; then it is forgotten.
//
// One ArchivePasswordManager serves the whole server and makes one storage per
// login session. Every storage keeps its table and expiry timers on the
// manager's event loop: each operation runs as a closure on the loop thread,
// in the order posted, so a GetPasswords or ProlongPasswordLife that starts
// after an AddPassword or RemovePassword returned (on any thread) sees its
// effect. AddPassword, RemovePassword and RemovePasswordId only post;
// GetPasswords waits for its closure. ProlongPasswordLife, on every request to
// an encrypted archive, answers at once from which passwords the storage
// holds (kept beside the table as the operations are called) and posts the
// restart of the password's timer; a password does not expire while such a
// restart is on its way. No operation fails: unknown names and ids give an
// empty map or false. Reading does not prolong.
//
// Storage operations and a storage's destruction may be called from any
// thread but the event loop's own. Destroying a storage waits until the loop
// has dropped its entries; none of its timers fires afterwards. Passwords are
// never traced.
//
// A stored password holds the archive engine's keys derived from it
// (archive/password_keys.h) until it is forgotten (removed, replaced,
// expired, or its storage destroyed), so that each archiver opened while it
// is kept unlocks without deriving the key again.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "common/non_copyable.h"
#include "common/ustring.h"

namespace Http {

class EventLoop;

struct ArchivePasswordInformation {
  // The id under which the archive library knows this password.
  std::string LibraryPasswordId;
  Common::UString Password;
};

// Password id -> password, in id order.
using ArchivePasswords = std::map<std::string, ArchivePasswordInformation>;

// How long a password lives after it was stored or last prolonged.
inline constexpr std::chrono::nanoseconds kArchivePasswordLifetime = std::chrono::seconds(600);

class ArchivePasswordStorage : public Common::NonCopyable {
 public:
  virtual ~ArchivePasswordStorage() = default;
  // Files or replaces the password; its life starts anew.
  virtual void AddPassword(const Common::UString& archiveName, const std::string& passwordId,
                           const ArchivePasswordInformation& information) = 0;
  virtual void RemovePassword(const Common::UString& archiveName, const std::string& passwordId) = 0;
  // Forgets the passwords filed under the id, whatever their archive.
  virtual void RemovePasswordId(const std::string& passwordId) = 0;
  virtual ArchivePasswords GetPasswords(const Common::UString& archiveName) = 0;
  // Restarts the password's life; false when it is not stored.
  virtual bool ProlongPasswordLife(const Common::UString& archiveName, const std::string& passwordId) = 0;
};

class ArchivePasswordManager : public Common::NonCopyable {
 public:
  virtual ~ArchivePasswordManager() = default;
  // A new, empty storage on the manager's event loop.
  virtual std::shared_ptr<ArchivePasswordStorage> CreateStorage() = 0;
};

// `lifetime` is for tests; the server uses the default.
std::shared_ptr<ArchivePasswordManager> CreateArchivePasswordManager(
    std::shared_ptr<EventLoop> loop, std::chrono::nanoseconds lifetime = kArchivePasswordLifetime);

}  // namespace Http
