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

// A body's pump. Its pieces are read one at a time by steps on the archive's
// queue and each is written as soon as it is read; the next read starts while
// the pieces before it are being sent, and waits only while the engine holds
// two writes (so that a body holds two pieces at most). The first piece of a
// longer body is short, so that its bytes leave while the rest is read (unless
// the stream reads whole chunks best); later pieces end on the body's
// kBinaryReadSize bounds. The body ends after its last write; on a failed read
// or write, a short stream or a step dropped unrun by a closed queue, once no
// write or read is in progress, with the first error. However it ends, the
// body's handler is told exactly once, and nothing of the stream is held by
// the pump then.
class BodyPump final : public std::enable_shared_from_this<BodyPump>, public Http::Streams::AsyncWriteHandler {
 public:
  // `keeper` keeps `out` and `done` alive, when the engine does not.
  BodyPump(std::shared_ptr<InputStream> stream, Http::Streams::WriteStream& out, std::uint64_t size,
           std::shared_ptr<Http::InTaskScheduler> scheduler, std::shared_ptr<ArchiveServer::Tracer> tracer,
           Http::Streams::AsyncWriteHandler& done, std::shared_ptr<void> keeper = nullptr)
      : out_(out),
        scheduler_(std::move(scheduler)),
        tracer_(std::move(tracer)),
        done_(done),
        keeper_(std::move(keeper)),
        firstPiece_(stream->ReadsWholeChunks() ? kBinaryReadSize : kBinaryFirstPieceSize),
        size_(size),
        stream_(std::move(stream)),
        unread_(size) {}

  // Let go of with the body not ended (its writes were dropped unfinished).
  ~BodyPump() override {
    if (!ended_) done_.OnWritten(ShortRead(__LINE__));
  }

  // Starts the first read, of a body with bytes; with `runIfIdle` on this
  // thread when nothing of the archive's queue runs or waits.
  static void Start(const std::shared_ptr<BodyPump>& pump, bool runIfIdle = false) {
    {
      Common::MutexLock lock(pump->mutex_);
      pump->reading_ = true;
    }
    pump->QueueRead(runIfIdle);
  }

  // A piece's write ended.
  void OnWritten(Common::Error error) override {
    if (error.IsFailure()) tracer_->TraceError(Common::kTraceError, error, "Body binary stream write failed.");
    Next next;
    {
      Common::MutexLock lock(mutex_);
      --writing_;
      if (error.IsFailure() && !failure_) failure_ = std::move(error);
      next = Decide();
    }
    Perform(std::move(next));
  }

 private:
  // One read; dropped unrun (its queue closed), it ends the body.
  class ReadStep final : public AppBackup::Concurrency::Task {
   public:
    explicit ReadStep(std::shared_ptr<BodyPump> pump) : pump_(std::move(pump)) {}
    ~ReadStep() override {
      if (pump_) pump_->ReadEnded(ShortRead(__LINE__));
    }

   protected:
    bool DoExecute() override {
      std::shared_ptr<BodyPump> pump = std::move(pump_);
      pump->ReadPiece();
      return true;
    }

   private:
    std::shared_ptr<BodyPump> pump_;
  };

  // What comes after an event: nothing yet, the next read, or the body's end
  // (with `failure` when it failed).
  struct Next {
    enum class Kind { kNothing, kRead, kEnd } kind = Kind::kNothing;
    std::optional<Common::Error> failure;
    std::shared_ptr<InputStream> stream;  // at the end: let go of before the end is told
  };

  static Common::Error ShortRead(int line) {
    return Common::Error(kErrorBinaryShortRead, "Item read. But not all content is read",
                         ERROR_LOCATION_AT("DoExecute", line));
  }

  void QueueRead(bool runIfIdle) {
    auto step = std::make_shared<ReadStep>(shared_from_this());
    // Not queued: the scheduler has let go of the step, whose destructor has
    // told this pump.
    (void)(runIfIdle ? scheduler_->RunOrSchedule(std::move(step)) : scheduler_->Schedule(std::move(step)));
  }

  // The step: reads the next piece and writes it.
  void ReadPiece() {
    std::uint64_t want = 0;
    std::shared_ptr<InputStream> stream;
    {
      Common::MutexLock lock(mutex_);
      // Nothing to read once the body failed meanwhile; otherwise a step runs
      // only with bytes unread.
      if (!failure_) {
        const std::uint64_t read = size_ - unread_;
        want = std::min(unread_, read == 0 ? firstPiece_ : kBinaryReadSize - read % kBinaryReadSize);
        stream = stream_;
      }
    }
    if (want == 0) return ReadEnded(std::nullopt);
    std::unique_ptr<AppBackup::Buffer> buffer;
    try {
      buffer = stream->Read(want);
    } catch (const Common::Error& error) {
      stream.reset();
      tracer_->TraceError(Common::kTraceError, error, "Binary stream read failed.");
      ReadEnded(error);
      return;
    }
    stream.reset();  // this step may end the body, which holds nothing of the stream then
    const std::uint64_t size = buffer ? buffer->GetDataSize() : 0;
    if (size == 0) return ReadEnded(ShortRead(__LINE__));
    if (size > want) {
      return ReadEnded(Common::Error(kErrorBinaryShortRead, "Binary stream is longer than its size",
                                     ERROR_LOCATION_AT("DoExecute", __LINE__)));
    }
    {
      Common::MutexLock lock(mutex_);
      if (failure_) {
        buffer.reset();  // the body failed meanwhile: the piece is dropped
      } else {
        unread_ -= size;
        ++writing_;
      }
    }
    if (!buffer) return ReadEnded(std::nullopt);
    // The block owns the read buffer: its bytes go out without a copy. The
    // read stays in progress until the write is handed on, so that no later
    // piece's write can overtake it.
    std::shared_ptr<AppBackup::Buffer> owner(std::move(buffer));
    std::shared_ptr<unsigned char> bytes(owner, owner->GetData());
    out_.Write({Http::DataBlock{std::move(bytes), size, size}}, shared_from_this());
    ReadEnded(std::nullopt);
  }

  // The read in progress ended, with `failure` when it failed.
  void ReadEnded(std::optional<Common::Error> failure) {
    Next next;
    {
      Common::MutexLock lock(mutex_);
      reading_ = false;
      if (failure && !failure_) failure_ = std::move(failure);
      next = Decide();
    }
    Perform(std::move(next));
  }

  // Decides what comes next: the body ends once nothing of it is in progress
  // and it failed or was read whole; else the next piece is read unless a read
  // is in progress or the engine holds two writes.
  Next Decide() REQUIRES(mutex_) {
    Next next;
    if (ended_ || reading_) return next;
    if (failure_ || unread_ == 0) {
      if (writing_ > 0) return next;
      ended_ = true;
      next.kind = Next::Kind::kEnd;
      next.failure = std::move(failure_);
      next.stream = std::move(stream_);
      return next;
    }
    if (writing_ > 1) return next;
    reading_ = true;
    next.kind = Next::Kind::kRead;
    return next;
  }

  // Does what Decide chose, after the lock.
  void Perform(Next next) {
    switch (next.kind) {
      case Next::Kind::kNothing: return;
      case Next::Kind::kRead: return QueueRead(false);
      case Next::Kind::kEnd:
        // Nothing of the archive is held once the end is told: the client,
        // which has every byte by then, may go on at once (remove the archive,
        // say), while the thread of the last step may not have let go of this.
        next.stream.reset();
        if (!next.failure) tracer_->Trace(Common::kTraceInformation, kTraceKind, "Binary stream read completed.");
        done_.OnWritten(next.failure ? std::move(*next.failure) : Common::Error());
        return;
    }
  }

  Http::Streams::WriteStream& out_;
  const std::shared_ptr<Http::InTaskScheduler> scheduler_;
  const std::shared_ptr<ArchiveServer::Tracer> tracer_;
  Http::Streams::AsyncWriteHandler& done_;
  const std::shared_ptr<void> keeper_;
  const std::uint64_t firstPiece_;
  const std::uint64_t size_;
  Common::Mutex mutex_;
  std::shared_ptr<InputStream> stream_ GUARDED_BY(mutex_);  // let go of at the end
  std::uint64_t unread_ GUARDED_BY(mutex_);
  int writing_ GUARDED_BY(mutex_) = 0;       // writes handed on and not ended
  bool reading_ GUARDED_BY(mutex_) = false;  // a step queued or running
  std::optional<Common::Error> failure_ GUARDED_BY(mutex_);
  bool ended_ GUARDED_BY(mutex_) = false;
};

// A body read ahead: the handler starts its pump before it hands the answer
// on, so that the first read runs on the handler's own thread, inside its read
// hold, when nothing of the archive's queue runs or waits (else on the queue,
// as every read). The pump writes to this stand-in for the engine's stream and
// body end; its writes and its end wait here until the engine starts the body,
// and then go on to it in order.
class ReadAheadBody final : public Http::Streams::WriteStream, public Http::Streams::AsyncWriteHandler {
 public:
  // `keeper` keeps what the stream reads alive while the pump may read (until
  // the body's end).
  explicit ReadAheadBody(std::shared_ptr<void> keeper) : keeper_(std::move(keeper)) {}

  static std::shared_ptr<ReadAheadBody> Start(std::shared_ptr<InputStream> stream, std::uint64_t size,
                                              std::shared_ptr<void> keeper,
                                              std::shared_ptr<Http::InTaskScheduler> scheduler,
                                              std::shared_ptr<ArchiveServer::Tracer> tracer) {
    auto body = std::make_shared<ReadAheadBody>(std::move(keeper));
    BodyPump::Start(std::make_shared<BodyPump>(std::move(stream), *body, size, std::move(scheduler), std::move(tracer),
                                               *body, body),
                    true);
    return body;
  }

  // The engine starts the body: the writes made so far go on to it now (and
  // those the pump makes meanwhile after them), the rest as they come.
  void Attach(Http::Streams::WriteStream& out, Http::Streams::AsyncWriteHandler& done) {
    Common::MutexLock lock(mutex_);
    while (!writes_.empty()) {
      std::vector<PendingWrite> writes;
      writes.swap(writes_);
      lock.Unlock();
      for (PendingWrite& write : writes) out.Write(std::move(write.blocks), std::move(write.handler));
      lock.Lock();
    }
    out_ = &out;
    done_ = &done;
    std::optional<Common::Error> end;
    end.swap(end_);
    lock.Unlock();
    if (end) done.OnWritten(std::move(*end));
  }

  // The engine will not start the body (its answer is gone): what the pump
  // does from now on goes nowhere.
  void Abandon() {
    std::vector<PendingWrite> dropped;  // hold the pump, which keeps this; released after the lock
    Common::MutexLock lock(mutex_);
    abandoned_ = true;
    dropped.swap(writes_);
    end_.reset();
  }

  void Write(std::vector<Http::DataBlock> blocks, std::shared_ptr<Http::Streams::AsyncWriteHandler> handler) override {
    std::shared_ptr<Http::Streams::AsyncWriteHandler> dropped;  // released after the lock
    Common::MutexLock lock(mutex_);
    if (out_ == nullptr) {
      if (abandoned_) {
        dropped = std::move(handler);
      } else {
        writes_.push_back(PendingWrite{std::move(blocks), std::move(handler)});
      }
      return;
    }
    Http::Streams::WriteStream& out = *out_;
    lock.Unlock();
    out.Write(std::move(blocks), std::move(handler));
  }

  // The pump ends the body.
  void OnWritten(Common::Error error) override {
    std::shared_ptr<void> kept;  // let go of after the lock, before the end is told
    Common::MutexLock lock(mutex_);
    kept = std::move(keeper_);
    if (done_ == nullptr) {
      if (!abandoned_) end_ = std::move(error);
      return;
    }
    Http::Streams::AsyncWriteHandler& done = *done_;
    lock.Unlock();
    kept.reset();
    done.OnWritten(std::move(error));
  }

  // The pump calls none of these.
  Common::Error Flush() override { return Common::Error(); }
  Common::Error Cancel(Common::Error) override { return Common::Error(); }
  Common::Error Close() override { return Common::Error(); }

 private:
  struct PendingWrite {
    std::vector<Http::DataBlock> blocks;
    std::shared_ptr<Http::Streams::AsyncWriteHandler> handler;
  };

  Common::Mutex mutex_;
  std::shared_ptr<void> keeper_ GUARDED_BY(mutex_);
  Http::Streams::WriteStream* out_ GUARDED_BY(mutex_) = nullptr;
  Http::Streams::AsyncWriteHandler* done_ GUARDED_BY(mutex_) = nullptr;
  std::vector<PendingWrite> writes_ GUARDED_BY(mutex_);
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
    BodyPump::Start(std::make_shared<BodyPump>(stream_, stream, size_, scheduler_, tracer_, handler));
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
    // The body's first piece is read now, on this thread when the archive's
    // queue is idle, so that it goes out without another hand-off (and a body
    // of one piece, whole).
    std::shared_ptr<ReadAheadBody> readAhead;
    if (size > 0 && parameters_.scheduler) {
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
