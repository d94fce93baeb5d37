// Binary answers of the data route. GET sends an item's binary stream (whole,
// or one byte range given by offset/size or by a single "Range" header range)
// as an attachment; HEAD tells its size only. When the item has no stream of
// its own, the bytes come from its chunk items, for GET and HEAD alike.
//
// The tasks run once, on the thread of the request's queued work; each puts
// the answer into the response slot and completes the action handler exactly
// once. The body of a GET is pumped by small tasks on the archive's task queue,
// one read of at most kBinaryReadSize bytes each, sent from the buffer it was
// read into; each piece is read while the one before it is sent, and a body
// holds two pieces at most. The first piece (of at most kBinaryFirstPieceSize
// bytes, so that the answer starts early, unless the stream reads whole chunks
// best) is read before the answer is handed on: on the task's own thread when
// the archive's queue is idle, else by a task queued then; the engine sends it
// once it starts the body. A failed read, a short stream or a pump task
// dropped by a closed queue ends the body with an error (the engine then
// closes the connection), never with padding.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "archive/data_reader.h"
#include "archive/object_mapping.h"
#include "archive/read_archiver.h"
#include "archive/stream_range.h"
#include "concurrency/task.h"
#include "http/archive_tracer.h"
#include "http/async.h"
#include "http/byte_ranges.h"
#include "http/in_task_scheduler.h"
#include "http/request.h"
#include "http/statistics.h"

namespace ArchiveServer::Handlers {

// One engine chunk: a read is one engine call, and the pieces of a ranged GET
// of whole chunks meet the chunks' bounds.
inline constexpr std::uint64_t kBinaryReadSize = 0x100000;
// The first piece of a longer body; the pieces after it end on the body's
// kBinaryReadSize bounds.
inline constexpr std::uint64_t kBinaryFirstPieceSize = 0x40000;
inline constexpr std::int64_t kBinaryRequestExpiryMs = 60000;
inline constexpr std::uint32_t kErrorRangeBeyondBinary = 0x2A00036;
inline constexpr std::uint32_t kErrorBinaryShortRead = 0x2A00032;

// Given the size of the whole binary, picks what to read of it: ranges
// (empty: the whole binary), or nothing (nullopt). Throws Common::Error.
using BinaryRangeChooser = std::function<std::optional<StreamRanges>(std::uint64_t total)>;

// Opens the binary once: its size goes to `choose`, and the stream over what
// that picks is returned (null for nothing); `keeper` receives what the stream
// depends on. Throws Common::Error.
using BinaryStreamOpener =
    std::function<std::unique_ptr<InputStream>(const BinaryRangeChooser& choose, std::shared_ptr<void>& keeper)>;

// The opener of the archived binary item at `binaryPath` (its path on the data
// route, behind "/data/"): its own stream, or when the item is not in the
// slice (0x2A0002E) the stream over the chunk items of the collection that
// path names.
BinaryStreamOpener MakeArchivedBinaryOpener(std::shared_ptr<ReadArchiver> archiver, SchemeItem item,
                                            std::string binaryPath, std::int64_t slice, bool showDeleted,
                                            std::shared_ptr<ArchiveServer::Tracer> tracer);

// What both tasks share: where the answer goes and what is counted.
struct BinaryRequestContext {
  std::shared_ptr<ArchiveServer::Tracer> tracer;
  std::int64_t acceptanceMs = 0;
  std::shared_ptr<Http::Statistics::Requests> counters;
  std::unique_ptr<Http::Response>* response = nullptr;
  Http::Async::ActionHandler* handler = nullptr;
};

struct BinaryDownloadParameters {
  std::string contentType;                 // empty: no Content-Type header
  std::string fileName;                    // empty: "attachment" alone
  StreamRanges ranges;                     // from offset/size; empty: none given
  std::optional<std::string> rangeHeader;  // the "Range" header's value, when sent
  std::shared_ptr<Http::InTaskScheduler> scheduler;
};

std::unique_ptr<AppBackup::Concurrency::Task> CreateDownloadBinaryTask(BinaryStreamOpener opener,
                                                                       BinaryDownloadParameters parameters,
                                                                       BinaryRequestContext context);

std::unique_ptr<AppBackup::Concurrency::Task> CreateQueryBinaryTask(BinaryStreamOpener opener,
                                                                    BinaryRequestContext context);

}  // namespace ArchiveServer::Handlers
