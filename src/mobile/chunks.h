// Pieces of binaries on the data route. A client names a piece with the query
// values "offset" and "size"; GetByteRangesFromRequest turns them into a range
// list. A chunk list is a collection whose entries {"id", "offset", "size"}
// each describe one piece of a binary and carry a "body" link to that piece in
// the same query form; ApplyChunkBodyLinks gives an entry its link and
// BuildChunkList cuts a stored binary into such entries. Stateless functions
// that run on the caller's thread; failures are thrown as Common::Error.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "archive/archive_scheme.h"
#include "archive/read_archiver.h"
#include "archive/stream_range.h"
#include "http/hypermedia_resource.h"
#include "http/uri.h"

namespace ArchiveServer::Handlers {

inline constexpr std::uint32_t kErrorInvalidRangeQuery = 0x2A0002E;
inline constexpr std::uint32_t kErrorInvalidChunk = 0x2A00016;
// The piece size of the chunk lists the data route answers.
inline constexpr std::uint64_t kChunkListChunkSize = 0x100000;

// Both "offset" and "size" absent (or empty): `ranges` is left as it is.
// Otherwise it becomes the one range {offset or 0, size or up to the end}.
// Values are read by Common::ParseUInt64 in base 10 (a "0x" prefix or a
// trailing "h" reads hexadecimal); a value that does not read throws
// 0x2A0002E "Invalid 'offset' query value" or "Invalid 'size' query value"
// before `ranges` is touched.
void GetByteRangesFromRequest(const Http::UriQuery& query, StreamRanges& ranges);

// Adds the link "body" to the chunks binary link of `item` followed by
// "/?offset=<offset>&size=<size>" with the entry's members in decimal. The
// members read as unsigned numbers (absent or null 0, booleans 0 or 1, reals
// cut to their integral part); a size of 0 throws 0x2A00016 "Chunk has empty
// size", a member of another type (a negative number, a text) throws the JSON
// type error 0x2A00016.
void ApplyChunkBodyLinks(Http::Hypermedia::Resource& entry, const SchemeItem& item);
// The same for each entry in order; the entries before a failing one keep
// their links.
void ApplyChunkBodyLinks(std::vector<Http::Hypermedia::Resource>& entries, const SchemeItem& item);

// Appends one entry per `chunkSize` bytes of the binary of the chunks or
// binary item in backup `slice` (-1: the latest), the last one shorter when
// the size is no multiple of it; none for an empty binary. Errors of opening
// the stream pass unchanged; entries appended before a failure stay.
void BuildChunkList(const std::shared_ptr<ReadArchiver>& archiver, const SchemeItem& item, std::int64_t slice,
                    bool showDeleted, std::uint64_t chunkSize, std::vector<Http::Hypermedia::Resource>& entries);

}  // namespace ArchiveServer::Handlers
