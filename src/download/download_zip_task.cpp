#include "download/download_zip_task.h"

#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "archive/archive_errors.h"
#include "archive/data_reader.h"
#include "common/error_chain.h"
#include "common/safe_assert.h"
#include "concurrency/canceller.h"
#include "http/archive_tracer.h"
#include "http/content_disposition.h"
#include "http/error_response.h"
#include "http/in_task_scheduler.h"
#include "platform/thread_safety.h"

namespace ArchiveServer {
namespace {

// RFC 7230 token characters.
bool IsTokenCharacter(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

// How many pieces the pump hands the engine before the first is told: the
// engine keeps one on the socket and one waiting behind it.
constexpr int kPiecesInFlight = 2;

// The pump of one body. Its steps run on the archive's queue, one at a time:
// each reads one piece of at most kZipPieceSize bytes (the stream folds it
// into the entry's CRC-32 as it reads) and hands it to the engine. The next
// step is queued as soon as fewer than kPiecesInFlight pieces are on their
// way, so that the next piece is read while the engine sends the one before
// it; at most kPiecesInFlight pieces are held by the engine and one more is
// being read. `done` is the engine's handler of the whole body, told exactly
// once, only when no piece is on its way and no step runs: after a failed
// write, at once (the session then expires by itself); after the stream's
// end, a failed read or a step that cannot be queued, on the queue where
// possible, and the session is removed. A step that its queue drops unrun
// (a terminated queue lets go of its steps, as at a logout) ends the body as
// one that cannot be queued does, but leaves the session to expire by itself:
// the queue drops its steps within its termination, whose caller must not
// wait for the download sessions' loop.
class ZipPump final : public Http::Streams::AsyncWriteHandler, public std::enable_shared_from_this<ZipPump> {
 public:
  ZipPump(std::shared_ptr<InputStream> stream, Http::Streams::WriteStream& output,
          std::shared_ptr<Http::InTaskScheduler> scheduler, std::shared_ptr<Tracer> tracer,
          Http::Streams::AsyncWriteHandler& done, std::function<void()> remove)
      : stream_(std::move(stream)),
        output_(output),
        scheduler_(std::move(scheduler)),
        tracer_(std::move(tracer)),
        done_(done),
        remove_(std::move(remove)) {}

  void Start() EXCLUDES(mutex_) {
    Action action;
    {
      Platform::MutexLock lock(mutex_);
      action = Settle(false);
    }
    Act(action);
  }

  // One step on the queue: the next piece, or the end once the body ended.
  void Step() EXCLUDES(mutex_) {
    bool stopping;
    {
      Platform::MutexLock lock(mutex_);
      stopping = Stopping();
    }
    if (stopping) return EndStep();
    std::vector<Http::DataBlock> blocks;
    Common::Error readError;
    try {
      std::unique_ptr<AppBackup::Buffer> piece = stream_->Read(kZipPieceSize);
      // No buffer at all: the stream gave up before its end (an item without
      // data). The client must not take the cut file for a complete one.
      if (!piece) {
        readError = Common::Error(kErrorItemQuery, "The download stopped at an item without data.", ERROR_LOCATION);
      } else if (const std::uint64_t size = piece->GetDataSize(); size > 0) {
        // The block owns the piece: its bytes go out without a copy.
        std::shared_ptr<AppBackup::Buffer> owner(std::move(piece));
        blocks.push_back(Http::DataBlock{std::shared_ptr<unsigned char>(owner, owner->GetData()), size, size});
      }
    } catch (...) {
      readError = Common::AnyCurrentExceptionToError();
    }
    {
      Platform::MutexLock lock(mutex_);
      if (readError.IsFailure() || blocks.empty()) {
        ending_ = readError.IsFailure() ? Ending::kReadFailed : Ending::kComplete;
        endError_ = std::move(readError);
      }
      // A piece read after a failed write is dropped, as if never read.
      if (Stopping()) blocks.clear();
      // Otherwise the step stays on until its piece is handed over, so that
      // pieces reach the engine in the order they were read.
      if (!blocks.empty()) ++inFlight_;
    }
    if (!blocks.empty()) output_.Write(std::move(blocks), shared_from_this());
    EndStep();
  }

  void OnWritten(Common::Error error) override EXCLUDES(mutex_) {
    Action action;
    {
      Platform::MutexLock lock(mutex_);
      --inFlight_;
      if (error.IsFailure() && writeError_.IsSuccess()) {
        tracer_->TraceError(Common::kTraceError, error, "Body binary stream write failed.");
        writeError_ = std::move(error);
      }
      action = Settle(false);
    }
    Act(action);
  }

 private:
  enum class Ending { kNone, kComplete, kReadFailed, kNotScheduled };
  enum class Action { kNone, kStep, kFinish };

  bool Stopping() const REQUIRES(mutex_) { return writeError_.IsFailure() || ending_ != Ending::kNone; }

  // What comes next, decided once the state has changed; `onQueue`: the
  // caller may end the body on its own thread.
  Action Settle(bool onQueue) REQUIRES(mutex_) {
    if (finished_ || stepping_ || (Stopping() && inFlight_ > 0)) return Action::kNone;
    if (writeError_.IsFailure() || (ending_ != Ending::kNone && onQueue)) {
      finished_ = true;
      return Action::kFinish;
    }
    // A further step reads ahead or, once the body ended, ends it on the
    // archive's queue.
    if (ending_ != Ending::kNone || inFlight_ < kPiecesInFlight) {
      stepping_ = true;
      return Action::kStep;
    }
    return Action::kNone;
  }

  void EndStep() EXCLUDES(mutex_) {
    Action action;
    {
      Platform::MutexLock lock(mutex_);
      stepping_ = false;
      action = Settle(true);
    }
    Act(action);
  }

  void Act(Action action) EXCLUDES(mutex_) {
    if (action == Action::kFinish) return Finish();
    if (action != Action::kStep) return;
    auto step = std::make_shared<StepTask>(shared_from_this());
    Common::Error error;
    try {
      if (scheduler_->Schedule(step)) return;
      error = QueueShutDown();
    } catch (...) {
      error = Common::AnyCurrentExceptionToError();
    }
    step->Refused(std::move(error));
  }

  static Common::Error QueueShutDown() {
    return Common::Error(1, "The archive's task queue has been shut down.", ERROR_LOCATION);
  }

  // A step that did not run, refused by the queue or dropped by it: no queue
  // is left to end the body on, so it ends here (or once the last piece on
  // its way is told), with `error` unless it has already ended otherwise.
  void EndUnrun(Common::Error error, bool dropped) EXCLUDES(mutex_) {
    {
      Platform::MutexLock lock(mutex_);
      if (ending_ == Ending::kNone) {
        ending_ = Ending::kNotScheduled;
        endError_ = std::move(error);
      }
      keepSession_ = keepSession_ || dropped;
    }
    EndStep();
  }

  // Tells the engine, and removes the session unless a write failed.
  void Finish() EXCLUDES(mutex_) {
    Ending ending;
    Common::Error endError;
    Common::Error writeError;
    bool keepSession;
    {
      Platform::MutexLock lock(mutex_);
      ending = ending_;
      endError = endError_;
      writeError = writeError_;
      keepSession = keepSession_;
    }
    if (writeError.IsFailure()) return done_.OnWritten(std::move(writeError));
    switch (ending) {
      case Ending::kComplete:
        tracer_->Trace(Common::kTraceInformation, kArchiveTraceFacility, "Binary stream read completed.");
        break;
      case Ending::kReadFailed:
        tracer_->TraceError(Common::kTraceError, endError, "Binary stream read failed. Sending EOF to stream");
        break;
      default:
        tracer_->TraceError(Common::kTraceError, endError, "Failed to schedule the next piece of the download.");
        break;
    }
    done_.OnWritten(std::move(endError));
    if (remove_ && !keepSession) remove_();
  }

  // One step on the queue; let go of unrun, it ends the body (EndUnrun).
  class StepTask final : public AppBackup::Concurrency::Task {
   public:
    explicit StepTask(std::shared_ptr<ZipPump> pump) : pump_(std::move(pump)) {}
    ~StepTask() override {
      if (pump_) pump_->EndUnrun(QueueShutDown(), true);
    }

    // Not queued: the body ends now, with `error`.
    void Refused(Common::Error error) {
      if (std::shared_ptr<ZipPump> pump = std::move(pump_)) pump->EndUnrun(std::move(error), false);
    }

   protected:
    bool DoExecute() override {
      if (std::shared_ptr<ZipPump> pump = std::move(pump_)) pump->Step();
      return true;
    }

   private:
    std::shared_ptr<ZipPump> pump_;
  };

  const std::shared_ptr<InputStream> stream_;
  Http::Streams::WriteStream& output_;
  const std::shared_ptr<Http::InTaskScheduler> scheduler_;
  const std::shared_ptr<Tracer> tracer_;
  Http::Streams::AsyncWriteHandler& done_;
  const std::function<void()> remove_;

  Platform::Mutex mutex_;
  int inFlight_ GUARDED_BY(mutex_) = 0;       // pieces handed to the engine and not yet told
  bool stepping_ GUARDED_BY(mutex_) = false;  // a step is queued or runs
  bool finished_ GUARDED_BY(mutex_) = false;  // `done` is told or about to be
  bool keepSession_ GUARDED_BY(mutex_) = false;  // a step was dropped unrun: the session expires by itself
  Ending ending_ GUARDED_BY(mutex_) = Ending::kNone;
  Common::Error endError_ GUARDED_BY(mutex_);    // of a failed read or step
  Common::Error writeError_ GUARDED_BY(mutex_);  // the first failed write
};

class ZipBody final : public Http::Body {
 public:
  ZipBody(std::function<void()> remove, std::shared_ptr<Http::InTaskScheduler> scheduler,
          std::shared_ptr<InputStream> stream, std::shared_ptr<Tracer> tracer)
      : remove_(std::move(remove)),
        scheduler_(std::move(scheduler)),
        stream_(std::move(stream)),
        tracer_(std::move(tracer)) {}

  bool IsSizeKnown() override { return false; }
  const unsigned char* GetData(std::uint64_t) override { return nullptr; }
  std::uint64_t GetSize() override { return stream_->GetSize(); }
  // The running pump cannot be cancelled: no job.
  std::shared_ptr<Http::Async::Job> Write(Http::Streams::WriteStream& stream,
                                          Http::Streams::AsyncWriteHandler& handler) override {
    std::make_shared<ZipPump>(stream_, stream, scheduler_, tracer_, handler, remove_)->Start();
    return nullptr;
  }

 private:
  std::function<void()> remove_;
  std::shared_ptr<Http::InTaskScheduler> scheduler_;
  std::shared_ptr<InputStream> stream_;
  std::shared_ptr<Tracer> tracer_;
};

// Status 200 for good; the body cannot be replaced.
class DownloadZipResponse final : public Http::Response {
 public:
  DownloadZipResponse(std::shared_ptr<Tracer> tracer, const std::string& fileName, std::function<void()> remove,
                      std::shared_ptr<Http::InTaskScheduler> scheduler, std::shared_ptr<InputStream> stream)
      : tracer_(tracer), body_(std::move(remove), std::move(scheduler), std::move(stream), tracer) {
    MakeDownloadZipHeaders(fileName, headers_);
  }

  std::uint16_t GetStatus() const override { return 200; }
  void SetStatus(std::uint16_t) override { Common::SafeAssertFailed("false", __FILE__, __LINE__); }
  const Http::Headers& GetHeaders() const override { return headers_; }
  Http::Headers& GetHeaders() override { return headers_; }
  Http::Body* GetBody() override { return &body_; }
  void SetBody(std::unique_ptr<Http::Body>) override { Common::SafeAssertFailed("false", __FILE__, __LINE__); }

 private:
  std::shared_ptr<Tracer> tracer_;
  Http::StdMapHeaders headers_;
  ZipBody body_;
};

}  // namespace

std::string MakeContentDisposition(const std::string& fileName) {
  std::string name = Http::WithoutControlCharacters(fileName);
  if (name.empty()) name = "archive";
  name += ".zip";
  bool token = true;
  for (char c : name) token = token && IsTokenCharacter(static_cast<unsigned char>(c));
  if (token) return "Attachment; filename=" + name;
  std::string ascii;  // each non-ASCII character as one "_"
  for (char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0xC0) {
      ascii += '_';
    } else if (byte < 0x80) {
      ascii += c;
    }
  }
  return "Attachment; filename=\"" + Http::EscapeQuoted(ascii) + "\"; filename*=" + Http::EncodeExtValue(name);
}

void MakeDownloadZipHeaders(const std::string& fileName, Http::Headers& headers) {
  headers.Set("Accept-Ranges", "bytes");
  headers.Set("Content-Disposition", MakeContentDisposition(fileName));
  headers.Set("Content-Type", "application/zip");
}

DownloadZipTask::DownloadZipTask(std::shared_ptr<InputStream> stream, std::string fileName,
                                 std::shared_ptr<Http::InTaskScheduler> scheduler, std::shared_ptr<Tracer> tracer,
                                 std::unique_ptr<Http::Response>& response, Http::Async::ActionHandler& handler,
                                 std::function<void()> remove)
    : stream_(std::move(stream)),
      fileName_(std::move(fileName)),
      scheduler_(std::move(scheduler)),
      tracer_(std::move(tracer)),
      response_(response),
      handler_(handler),
      remove_(std::move(remove)) {}

DownloadZipTask::~DownloadZipTask() {
  if (answered_) return;
  handler_.OnComplete(AppBackup::MakeCanceledError(ERROR_LOCATION));
}

bool DownloadZipTask::DoExecute() {
  answered_ = true;
  try {
    response_ = std::make_unique<DownloadZipResponse>(tracer_, fileName_, remove_, scheduler_, stream_);
  } catch (...) {
    const Common::Error error = Common::AnyCurrentExceptionToError();
    tracer_->TraceError(Common::kTraceError, error, "Failed to open binary stream.");
    response_ = Http::MakeErrorResponse(404, error);
    handler_.OnComplete(error);
    return true;
  }
  handler_.OnComplete(Common::Error());
  return true;
}

}  // namespace ArchiveServer
