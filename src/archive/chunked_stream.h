// A binary uploaded in pieces is kept as a "chunks" collection beside the
// binary: one chunk object per piece with its "offset" and "size" in the
// whole binary and a "body" binary with the piece's bytes. A chunked stream
// presents the chunk bodies, in offset order, as one stream of the binary's
// bytes, optionally restricted to one byte range.
//
// Paths are REST paths: the chunks collection of the binary
// mobile/photos/P1/assets/A1/content/body is mobile/photos/P1/assets/A1/chunks,
// and each chunk's body is reached through the chunks path and the chunk's
// "body" link, so that the scheme of the backup resolves both.
//
// A stream is read by one thread at a time and only moves forward; it keeps
// the read archiver alive, and the chunk being read keeps its body's items
// reader alive. Missing chunks throw 0x2A0002B "Chunk body is not found.",
// bodies shorter than declared 0x2A0002C "Chunk body corrupted.".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "archive/data_reader.h"
#include "archive/items_reader.h"
#include "archive/read_archiver.h"
#include "concurrency/buffer.h"
#include "http/hypermedia_resource.h"

namespace ArchiveServer {

inline constexpr std::uint32_t kErrorChunkNotFound = 0x2A0002B;
inline constexpr std::uint32_t kErrorChunkCorrupted = 0x2A0002C;

// The chunks collection of a binary: the binary's REST path up to and
// including the "/" before its last segment's parent, then "chunks"
// (a/b/content/body gives a/b/chunks; content/body and body give "chunks";
// /body gives /chunks).
std::string GetChunksPath(const std::string& binaryPath);

// The stream over the chunks the collection at `chunksPath` holds in backup
// `sliceId`, within the first of `ranges` (none: the whole binary).
std::unique_ptr<SizedInputStream> CreateChunkedStream(const std::shared_ptr<ReadArchiver>& archiver,
                                                      const std::string& chunksPath, std::uint64_t sliceId,
                                                      const StreamRanges& ranges);

// Opens the body of one chunk within `range`; `reader` receives what the
// stream depends on. Null: the body has no stream.
using ChunkBodyOpener =
    std::function<std::unique_ptr<InputStream>(const std::string& bodyPath, std::uint64_t sliceId,
                                               const StreamRange& range, std::shared_ptr<ItemsReader>& reader)>;

// The same over chunk resources already read (their "offset" and "size"
// members and "body" links), with the bodies opened by `open`.
std::unique_ptr<SizedInputStream> CreateChunkedStream(const std::vector<Http::Hypermedia::Resource>& chunks,
                                                      const std::string& chunksPath, std::uint64_t sliceId,
                                                      const StreamRanges& ranges, ChunkBodyOpener open);

// One buffer with the bytes of all, in order: an empty buffer for none, a
// region over the buffer for one (no copy), one copy for several.
std::unique_ptr<AppBackup::Buffer> JoinBuffers(const std::vector<std::shared_ptr<AppBackup::Buffer>>& buffers);

}  // namespace ArchiveServer
