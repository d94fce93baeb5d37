// What the backup route checks before it writes into an object of the open
// backup, so that a refused request writes nothing:
// - a binary write, and a complete, name an object that the open backup
//   holds (an item with properties), and a JSON write into a collection
//   below an object needs that object: otherwise 0x2A00045 "Item '{0}' not
//   found", answered 404;
// - a piece lies inside its object's declared binary size and is exactly as
//   long as its "size" says, and a truncate stays inside that size:
//   otherwise 0x2A00036 "The given 'size/offset' range is bigger than binary
//   size", answered 400;
// - complete finds every binary of the object whole, covered from 0 to its
//   size: otherwise 0x2A00032 naming the binary and its first missing range
//   in the query form a client resumes with, answered 409.
//
// A binary's declared size is the "size" of the object's member that holds
// its link ("content": {"size": N} for the binary "content/body"); a binary
// without one is as long as what was written of it. What was written is what
// the route noted in the archiver (ReadWriteArchiver::NoteWrittenRange); a
// stream this backup did not write is judged by the size the open backup
// holds (carried over from an earlier backup).
//
// Stateless functions that run on the caller's thread; failures are thrown
// as Common::Error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <json/value.h>

#include "archive/archive_scheme.h"
#include "archive/read_write_archiver.h"
#include "archive/stream_range.h"
#include "http/uri.h"

namespace ArchiveServer::Handlers {

inline constexpr std::uint32_t kErrorBinaryIncomplete = 0x2A00032;

// The object that owns a binary item, as the open backup holds it.
struct BinaryOwner {
  std::string objectPath;  // REST path of the object
  std::string key;         // the binary's key in the object ("content/body")
  Json::Value properties;  // the object's properties
};

// The owner of the binary item `binary` at the REST path `binaryPath`;
// 0x2A00045 when the open backup does not hold it.
BinaryOwner FindBinaryOwner(ReadWriteArchiver& archiver, const ArchiveScheme& scheme, const std::string& binaryPath);

// Throws 0x2A00045 when the collection at the REST path `collectionPath`
// lies below an object that the open backup does not hold (an object written
// there could never be listed, browsed or downloaded).
void CheckCollectionOwnerHeld(ReadWriteArchiver& archiver, const ArchiveScheme& scheme,
                              const std::string& collectionPath);

// The declared size of the binary `key` in the object's properties; none
// when the object declares none.
std::optional<std::uint64_t> GetDeclaredBinarySize(const Json::Value& properties, const std::string& key);

// Where a body of `bodyLength` bytes goes: without "offset" and "size" the
// whole binary from 0; otherwise from "offset" (0 when absent), and "size",
// when given, must equal the body's length. Throws 0x2A00036 when the range
// does not fit in 64 bits or ends beyond `declared`, or when "size" differs
// from the body's length; the query errors of GetByteRangesFromRequest pass.
StreamRange GetPieceRange(const Http::UriQuery& query, std::uint64_t bodyLength,
                          const std::optional<std::uint64_t>& declared);

// A truncate never makes a binary longer than its object declares: 0x2A00036
// for a size beyond `declared`; any size goes for a binary without one.
void CheckTruncateSize(std::uint64_t size, const std::optional<std::uint64_t>& declared);

// Checks every object that a complete of the item at `itemPath` (`item` as
// the scheme says) with `body` names: the object itself for a JSON object,
// each element's "id" of the body for a collection or the device. Elements
// without an id are left to the writer, which refuses them.
void CheckObjectsCompletable(ReadWriteArchiver& archiver, const ArchiveScheme& scheme, const std::string& itemPath,
                             const SchemeItem& item, const Json::Value& body);

}  // namespace ArchiveServer::Handlers
