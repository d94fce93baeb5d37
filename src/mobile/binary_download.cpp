#include "mobile/binary_download.h"

#include <algorithm>
#include <cinttypes>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "archive/archive_errors.h"
#include "archive/archived_objects.h"
#include "archive/chunked_stream.h"
#include "common/date_time.h"
#include "common/mutex.h"
#include "http/body.h"
#include "http/error_response.h"
#include "http/headers.h"
#include "mobile/blob_attributes.h"

namespace ArchiveServer::Handlers {
namespace {

constexpr int kTraceKind = 0x2A0;

double Elapsed(const BinaryRequestContext& context) {
  return static_cast<double>(GetSystemTimeMs() - context.acceptanceMs);
}

// One pump step: reads the next piece of the stream and writes it; the write's
// completion schedules the next step, or ends the body after the last piece.
// Whatever way a step ends (written, failed, or dropped unrun by a closed
// queue), the engine's handler is told exactly once by the step that ends the
// body.
class WriteChunkToBodyTask final : public AppBackup::Concurrency::Task,
                                   public std::enable_shared_from_this<WriteChunkToBodyTask>,
                                   public Http::Streams::AsyncWriteHandler {
 public:
  // `keeper` keeps `out` and `done` alive, when the engine does not.
  WriteChunkToBodyTask(std::shared_ptr<InputStream> stream, Http::Streams::WriteStream& out, std::uint64_t remaining,
                       std::shared_ptr<Http::InTaskScheduler> scheduler, std::shared_ptr<ArchiveServer::Tracer> tracer,
                       Http::Streams::AsyncWriteHandler& done, std::shared_ptr<void> keeper = nullptr)
      : stream_(std::move(stream)),
        out_(out),
        remaining_(remaining),
        scheduler_(std::move(scheduler)),
        tracer_(std::move(tracer)),
        done_(done),
        keeper_(std::move(keeper)) {}

  // A step that never ran (its queue was closed) ends the body with an error.
  ~WriteChunkToBodyTask() override {
    if (!handedOn_) {
      done_.OnWritten(Common::Error(kErrorBinaryShortRead, "Item read. But not all content is read",
                                    ERROR_LOCATION_AT("WriteChunkToBodyTask", __LINE__)));
    }
  }

  // Queues the step; with `runIfIdle` it runs on this thread when nothing of
  // the archive's queue runs or waits.
  static void Start(std::shared_ptr<WriteChunkToBodyTask> task, bool runIfIdle = false) {
    auto scheduler = task->scheduler_;
    if (!(runIfIdle ? scheduler->RunOrSchedule(std::move(task)) : scheduler->Schedule(std::move(task)))) {
      // Not queued: the scheduler has let go of the task, whose destructor
      // has ended the body with an error.
    }
  }

  void OnWritten(Common::Error error) override {
    if (error.IsFailure()) {
      tracer_->TraceError(Common::kTraceError, error, "Body binary stream write failed.");
      Finish(std::move(error));
      return;
    }
    // The last piece's write ends the body at once: a step on the archive's
    // queue would only add a hand-off (and fail a body that was sent whole
    // when the queue has closed meanwhile).
    if (remaining_ == 0) {
      tracer_->Trace(Common::kTraceInformation, kTraceKind, "Binary stream read completed.");
      Finish(Common::Error());
      return;
    }
    handedOn_ = true;
    Start(std::make_shared<WriteChunkToBodyTask>(stream_, out_, remaining_, scheduler_, tracer_, done_, keeper_));
  }

 protected:
  // Runs with bytes remaining: the body's write starts no step for none, and
  // the last write ends the body itself.
  bool DoExecute() override {
    std::unique_ptr<AppBackup::Buffer> buffer;
    try {
      buffer = stream_->Read(std::min<std::uint64_t>(kBinaryReadSize, remaining_));
    } catch (const Common::Error& error) {
      tracer_->TraceError(Common::kTraceError, error, "Binary stream read failed.");
      Finish(error);
      return true;
    }
    const std::uint64_t size = buffer ? buffer->GetDataSize() : 0;
    if (size == 0) {
      Finish(Common::Error(kErrorBinaryShortRead, "Item read. But not all content is read",
                           ERROR_LOCATION_AT("DoExecute", __LINE__)));
      return true;
    }
    if (size > remaining_) {
      Finish(Common::Error(kErrorBinaryShortRead, "Binary stream is longer than its size",
                           ERROR_LOCATION_AT("DoExecute", __LINE__)));
      return true;
    }
    remaining_ -= size;
    // The block owns the read buffer: its bytes go out without a copy.
    std::shared_ptr<AppBackup::Buffer> owner(std::move(buffer));
    std::shared_ptr<unsigned char> bytes(owner, owner->GetData());
    // From here the write's completion decides how the body ends.
    handedOn_ = true;
    out_.Write({Http::DataBlock{std::move(bytes), size, size}}, shared_from_this());
    return true;
  }

 private:
  void Finish(Common::Error error) {
    handedOn_ = true;
    done_.OnWritten(std::move(error));
  }

  std::shared_ptr<InputStream> stream_;
  Http::Streams::WriteStream& out_;
  std::uint64_t remaining_;
  std::shared_ptr<Http::InTaskScheduler> scheduler_;
  std::shared_ptr<ArchiveServer::Tracer> tracer_;
  Http::Streams::AsyncWriteHandler& done_;
  const std::shared_ptr<void> keeper_;
  bool handedOn_ = false;
};

// A body of one piece at most, read ahead: the handler starts its read step
// before it hands the answer on, so that the step runs on the handler's own
// thread, inside its read hold, when nothing of the archive's queue runs or
// waits (else on the queue, as every step). The step writes to this stand-in
// for the engine's stream and body end; its write and its end wait here until
// the engine starts the body, and then go straight on, in order.
class ReadAheadBody final : public Http::Streams::WriteStream, public Http::Streams::AsyncWriteHandler {
 public:
  // `keeper` keeps what the stream reads alive while the step may run.
  explicit ReadAheadBody(std::shared_ptr<void> keeper) : keeper_(std::move(keeper)) {}

  static std::shared_ptr<ReadAheadBody> Start(std::shared_ptr<InputStream> stream, std::uint64_t size,
                                              std::shared_ptr<void> keeper,
                                              std::shared_ptr<Http::InTaskScheduler> scheduler,
                                              std::shared_ptr<ArchiveServer::Tracer> tracer) {
    auto body = std::make_shared<ReadAheadBody>(std::move(keeper));
    WriteChunkToBodyTask::Start(std::make_shared<WriteChunkToBodyTask>(std::move(stream), *body, size,
                                                                       std::move(scheduler), std::move(tracer), *body,
                                                                       body),
                                true);
    return body;
  }

  // The engine starts the body: what the step has done goes on to it now, the
  // rest as it comes.
  void Attach(Http::Streams::WriteStream& out, Http::Streams::AsyncWriteHandler& done) {
    std::optional<PendingWrite> write;
    std::optional<Common::Error> end;
    {
      Common::MutexLock lock(mutex_);
      out_ = &out;
      done_ = &done;
      write.swap(write_);
      end.swap(end_);
    }
    if (write) out.Write(std::move(write->blocks), std::move(write->handler));
    if (end) done.OnWritten(std::move(*end));
  }

  // The engine will not start the body (its answer is gone): what the step
  // does from now on goes nowhere.
  void Abandon() {
    std::optional<PendingWrite> dropped;  // the step, which keeps this; released after the lock
    Common::MutexLock lock(mutex_);
    abandoned_ = true;
    dropped.swap(write_);
    end_.reset();
  }

  void Write(std::vector<Http::DataBlock> blocks, std::shared_ptr<Http::Streams::AsyncWriteHandler> handler) override {
    std::shared_ptr<Http::Streams::AsyncWriteHandler> dropped;  // released after the lock
    Common::MutexLock lock(mutex_);
    if (out_ == nullptr) {
      if (abandoned_) {
        dropped = std::move(handler);
      } else {
        write_.emplace(PendingWrite{std::move(blocks), std::move(handler)});
      }
      return;
    }
    Http::Streams::WriteStream& out = *out_;
    lock.Unlock();
    out.Write(std::move(blocks), std::move(handler));
  }

  // The step ends the body.
  void OnWritten(Common::Error error) override {
    Common::MutexLock lock(mutex_);
    if (done_ == nullptr) {
      if (!abandoned_) end_ = std::move(error);
      return;
    }
    Http::Streams::AsyncWriteHandler& done = *done_;
    lock.Unlock();
    done.OnWritten(std::move(error));
  }

  // The step calls none of these.
  Common::Error Flush() override { return Common::Error(); }
  Common::Error Cancel(Common::Error) override { return Common::Error(); }
  Common::Error Close() override { return Common::Error(); }

 private:
  struct PendingWrite {
    std::vector<Http::DataBlock> blocks;
    std::shared_ptr<Http::Streams::AsyncWriteHandler> handler;
  };

  const std::shared_ptr<void> keeper_;
  Common::Mutex mutex_;
  Http::Streams::WriteStream* out_ GUARDED_BY(mutex_) = nullptr;
  Http::Streams::AsyncWriteHandler* done_ GUARDED_BY(mutex_) = nullptr;
  std::optional<PendingWrite> write_ GUARDED_BY(mutex_);
  std::optional<Common::Error> end_ GUARDED_BY(mutex_);
  bool abandoned_ GUARDED_BY(mutex_) = false;
};

class BinaryBody final : public Http::Body {
 public:
  // `readAhead`: the body was read ahead (see ReadAheadBody).
  BinaryBody(std::shared_ptr<InputStream> stream, std::uint64_t size, std::shared_ptr<Http::InTaskScheduler> scheduler,
             std::shared_ptr<ArchiveServer::Tracer> tracer, std::shared_ptr<ReadAheadBody> readAhead)
      : stream_(std::move(stream)),
        size_(size),
        scheduler_(std::move(scheduler)),
        tracer_(std::move(tracer)),
        readAhead_(std::move(readAhead)) {}
  ~BinaryBody() override {
    if (readAhead_) readAhead_->Abandon();
  }

  bool IsSizeKnown() override { return false; }
  const unsigned char* GetData(std::uint64_t) override { return nullptr; }
  std::uint64_t GetSize() override { return 0; }

  std::shared_ptr<Http::Async::Job> Write(Http::Streams::WriteStream& stream,
                                          Http::Streams::AsyncWriteHandler& handler) override {
    if (!stream_ || size_ == 0) {
      handler.OnWritten(Common::Error());
      return nullptr;
    }
    tracer_->Trace(Common::kTraceDebug, kTraceKind, "File download started; Size: %" PRIu64 ".", size_);
    if (readAhead_) {
      readAhead_->Attach(stream, handler);
      return nullptr;
    }
    WriteChunkToBodyTask::Start(
        std::make_shared<WriteChunkToBodyTask>(stream_, stream, size_, scheduler_, tracer_, handler));
    return nullptr;
  }

 private:
  std::shared_ptr<InputStream> stream_;
  std::uint64_t size_;
  std::shared_ptr<Http::InTaskScheduler> scheduler_;
  std::shared_ptr<ArchiveServer::Tracer> tracer_;
  const std::shared_ptr<ReadAheadBody> readAhead_;
};

// The answer of a GET; it keeps the archive objects the stream depends on
// alive while the engine sends the body.
class DownloadBinaryResponse final : public Http::Response {
 public:
  DownloadBinaryResponse(std::shared_ptr<void> keeper, std::uint16_t status, std::unique_ptr<Http::Body> body)
      : keeper_(std::move(keeper)), status_(status), body_(std::move(body)) {}

  std::uint16_t GetStatus() const override { return status_; }
  void SetStatus(std::uint16_t) override {}
  const Http::Headers& GetHeaders() const override { return headers_; }
  Http::Headers& GetHeaders() override { return headers_; }
  Http::Body* GetBody() override { return body_.get(); }
  void SetBody(std::unique_ptr<Http::Body>) override {}

 private:
  std::shared_ptr<void> keeper_;
  std::uint16_t status_;
  Http::StdMapHeaders headers_;
  std::unique_ptr<Http::Body> body_;
};

std::string Decimal(std::uint64_t value) { return std::to_string(value); }

void Complete(const BinaryRequestContext& context, std::unique_ptr<Http::Response> response, Common::Error error) {
  *context.response = std::move(response);
  context.handler->OnComplete(std::move(error));
}

void AnswerFailure(const BinaryRequestContext& context, std::uint16_t status, const Common::Error& error) {
  context.tracer->TraceError(Common::kTraceError, error, "Failed to open binary stream.");
  context.counters->AddFailure(Elapsed(context), error);
  Complete(context, Http::MakeErrorResponse(status, error), error);
}

// A refusal of a "Range" header: status only, no body.
void AnswerRangeRefusal(const BinaryRequestContext& context, std::uint16_t status) {
  Common::Error error(kErrorRangeBeyondBinary, "Range Not Satisfiable", ERROR_LOCATION_AT("DoExecute", __LINE__));
  context.counters->AddFailure(Elapsed(context), error);
  Complete(context, std::make_unique<Http::SimpleResponse>(status), Common::Error());
}

enum class RangeHeader { kIgnored, kSingle, kUnsatisfiable };

// Reads a "Range" header against a binary of `total` bytes; kSingle sets
// `ranges` to its one range.
RangeHeader ResolveRangeHeader(const std::string& value, std::uint64_t total, StreamRanges& ranges) {
  std::shared_ptr<Http::ByteRanges> set = Http::ParseByteRanges(value);
  if (!set) return RangeHeader::kIgnored;
  if (!set->Resolve(total)) return RangeHeader::kUnsatisfiable;
  if (set->IsValid()) {
    const auto first = set->GetRanges().front();
    ranges = {StreamRange{first.first, first.second}};
    return RangeHeader::kSingle;
  }
  // Not exactly one range: several ranges that all parse and fit are served as
  // the whole binary; otherwise the header named no range that can be served.
  const std::string list = value.substr(value.find('=') + 1);
  std::size_t count = 0;
  for (std::size_t begin = 0; begin <= list.size();) {
    std::size_t end = list.find(',', begin);
    if (end == std::string::npos) end = list.size();
    std::shared_ptr<Http::ByteRanges> one = Http::ParseByteRanges("bytes=" + list.substr(begin, end - begin));
    if (!one || !one->Resolve(total) || !one->IsValid()) return RangeHeader::kUnsatisfiable;
    ++count;
    begin = end + 1;
  }
  return count > 1 ? RangeHeader::kIgnored : RangeHeader::kUnsatisfiable;
}

class DownloadBinaryTask final : public AppBackup::Concurrency::Task {
 public:
  DownloadBinaryTask(BinaryStreamOpener opener, BinaryDownloadParameters parameters, BinaryRequestContext context)
      : opener_(std::move(opener)), parameters_(std::move(parameters)), context_(std::move(context)) {}

 protected:
  bool DoExecute() override {
    const std::int64_t elapsed = GetSystemTimeMs() - context_.acceptanceMs;
    if (elapsed > kBinaryRequestExpiryMs) {
      context_.tracer->Trace(Common::kTraceWarning, kTraceKind, "The request has expired.");
      Common::Error error(1, "The request has expired.", ERROR_LOCATION_AT("DoExecute", __LINE__));
      context_.counters->AddFailure(static_cast<double>(elapsed), error);
      Complete(context_, std::make_unique<Http::SimpleResponse>(503), Common::Error());
      return false;
    }
    try {
      Run();
    } catch (const Common::Error& error) {
      AnswerFailure(context_, error.Find(kErrorRangeBeyondBinary).IsFailure() ? 400 : 404, error);
    }
    return true;
  }

 private:
  // The ranges to read of a binary of `total` bytes; nullopt when the answer
  // (a refusal without a body) has been given.
  std::optional<StreamRanges> ChooseRanges(std::uint64_t total, bool& partial) {
    StreamRanges ranges = parameters_.ranges;
    if (parameters_.rangeHeader) {
      // Exactly one satisfiable range is served as 206; a header that names
      // none, or a range that cannot be served, is refused without a body;
      // several satisfiable ranges are answered with the whole binary.
      switch (ResolveRangeHeader(*parameters_.rangeHeader, total, ranges)) {
        case RangeHeader::kIgnored: break;
        case RangeHeader::kSingle: partial = true; break;
        case RangeHeader::kUnsatisfiable: AnswerRangeRefusal(context_, 416); return std::nullopt;
      }
    }
    for (const StreamRange& range : ranges) {
      const std::uint64_t end = range.length == ~std::uint64_t{0} ? std::max(range.offset, total) : RangeEnd(range);
      const bool overflow = range.length != ~std::uint64_t{0} && RangeEnd(range) == ~std::uint64_t{0};
      if (overflow || total < end || range.offset > total) {
        throw Common::Error(kErrorRangeBeyondBinary, "The given 'size/offset' range is bigger than binary size",
                            ERROR_LOCATION_AT("DoExecute", __LINE__));
      }
      if (range.length == 0) {
        AnswerRangeRefusal(context_, 400);
        return std::nullopt;
      }
    }
    return ranges;
  }

  void Run() {
    std::uint64_t total = 0;
    StreamRanges ranges;
    bool partial = false;
    std::shared_ptr<void> rangeKeeper;
    std::shared_ptr<InputStream> stream = opener_(
        [&](std::uint64_t size) {
          total = size;
          std::optional<StreamRanges> chosen = ChooseRanges(size, partial);
          if (chosen) ranges = *chosen;
          return chosen;
        },
        rangeKeeper);
    if (!stream) return;
    // The whole binary's stream was sized already (each size is an engine
    // query).
    const std::uint64_t size = ranges.empty() ? total : stream->GetSize();
    if (size == 0) {
      context_.tracer->Trace(Common::kTraceWarning, kTraceKind, "Resource binary stream is empty.");
    }
    // A body of one piece is read now, on this thread when the archive's
    // queue is idle, so that it goes out without another hand-off.
    std::shared_ptr<ReadAheadBody> readAhead;
    if (size > 0 && size <= kBinaryReadSize && parameters_.scheduler) {
      readAhead = ReadAheadBody::Start(stream, size, rangeKeeper, parameters_.scheduler, context_.tracer);
    }
    auto response = std::make_unique<DownloadBinaryResponse>(
        rangeKeeper, partial ? 206 : 200,
        std::make_unique<BinaryBody>(stream, size, parameters_.scheduler, context_.tracer, std::move(readAhead)));
    Http::Headers& headers = response->GetHeaders();
    headers.Set("Content-Length", Decimal(size));
    if (partial) {
      const StreamRange& first = ranges.front();
      headers.Set("Content-Range", "bytes " + Decimal(first.offset) + "-" +
                                       Decimal(first.offset + std::min(size, first.length) - 1) + "/" + Decimal(total));
    }
    headers.Set("Accept-Ranges", "bytes");
    if (!parameters_.contentType.empty()) {
      headers.Set("Content-Type", parameters_.contentType);
    }
    headers.Set("Content-Disposition", MakeContentDisposition(parameters_.fileName));
    context_.counters->AddSuccess(Elapsed(context_), total);
    Complete(context_, std::move(response), Common::Error());
  }

  BinaryStreamOpener opener_;
  BinaryDownloadParameters parameters_;
  BinaryRequestContext context_;
};

class QueryBinaryTask final : public AppBackup::Concurrency::Task {
 public:
  QueryBinaryTask(BinaryStreamOpener opener, BinaryRequestContext context)
      : opener_(std::move(opener)), context_(std::move(context)) {}

 protected:
  bool DoExecute() override {
    std::uint64_t size = 0;
    try {
      std::shared_ptr<void> keeper;
      opener_(
          [&](std::uint64_t total) {
            size = total;
            return std::optional<StreamRanges>();
          },
          keeper);
    } catch (const Common::Error& error) {
      AnswerFailure(context_, 404, error);
      return true;
    }
    auto response = std::make_unique<Http::SimpleResponse>(200);
    response->GetHeaders().Set("Content-Length", Decimal(size));
    context_.counters->AddSuccess(Elapsed(context_), size);
    Complete(context_, std::move(response), Common::Error());
    return true;
  }

 private:
  BinaryStreamOpener opener_;
  BinaryRequestContext context_;
};

// The stream over what `choose` picks of the binary that `whole` reads: that
// stream itself for all of it, else one that `open` makes over the ranges.
template <typename Open>
std::unique_ptr<InputStream> ChooseFromWhole(std::unique_ptr<InputStream> whole, const BinaryRangeChooser& choose,
                                             Open open) {
  const std::optional<StreamRanges> ranges = choose(whole->GetSize());
  if (!ranges) return nullptr;
  if (ranges->empty()) return whole;
  whole.reset();
  return open(*ranges);
}

}  // namespace

BinaryStreamOpener MakeArchivedBinaryOpener(std::shared_ptr<ReadArchiver> archiver, SchemeItem item,
                                            std::string binaryPath, std::int64_t slice, bool showDeleted,
                                            std::shared_ptr<ArchiveServer::Tracer> tracer) {
  // The chunks collection is named by the route's path; the item's storage
  // path is no path of the data route.
  return [archiver = std::move(archiver), item = std::move(item), chunksPath = GetChunksPath(binaryPath), slice,
          showDeleted, tracer = std::move(tracer)](const BinaryRangeChooser& choose,
                                                   std::shared_ptr<void>& keeper) -> std::unique_ptr<InputStream> {
    const auto sliceId = static_cast<std::uint64_t>(slice);
    std::shared_ptr<ItemsReader> reader;
    std::shared_ptr<DataReader> data;
    std::unique_ptr<InputStream> whole;
    try {
      data = Scheme::OpenBinaryData(*archiver, item, sliceId, reader, showDeleted);
      whole = data->GetReadStream(item.StreamId, StreamRanges());
    } catch (const Common::Error& error) {
      if (error.Find(kErrorItemQuery).IsSuccess()) {
        throw;
      }
    }
    if (whole) {
      keeper = reader;
      return ChooseFromWhole(std::move(whole), choose,
                             [&](const StreamRanges& ranges) { return data->GetReadStream(item.StreamId, ranges); });
    }
    tracer->Trace(Common::kTraceInformation, kTraceKind, "Opening chunked binary stream");
    keeper = archiver;
    return ChooseFromWhole(CreateChunkedStream(archiver, chunksPath, sliceId, StreamRanges()), choose,
                           [&](const StreamRanges& ranges) {
                             return CreateChunkedStream(archiver, chunksPath, sliceId, ranges);
                           });
  };
}

std::unique_ptr<AppBackup::Concurrency::Task> CreateDownloadBinaryTask(BinaryStreamOpener opener,
                                                                       BinaryDownloadParameters parameters,
                                                                       BinaryRequestContext context) {
  return std::make_unique<DownloadBinaryTask>(std::move(opener), std::move(parameters), std::move(context));
}

std::unique_ptr<AppBackup::Concurrency::Task> CreateQueryBinaryTask(BinaryStreamOpener opener,
                                                                    BinaryRequestContext context) {
  return std::make_unique<QueryBinaryTask>(std::move(opener), std::move(context));
}

}  // namespace ArchiveServer::Handlers
