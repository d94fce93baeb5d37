#include "download/download_zip_task.h"

#include <cstring>
#include <exception>
#include <new>
#include <utility>
#include <vector>

#include "archive/archive_errors.h"
#include "archive/data_reader.h"
#include "common/error_chain.h"
#include "common/safe_assert.h"
#include "http/archive_tracer.h"
#include "http/content_disposition.h"
#include "http/error_response.h"
#include "http/in_task_scheduler.h"

namespace ArchiveServer {
namespace {

// RFC 7230 token characters.
bool IsTokenCharacter(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

// One piece of the pump: reads at most kZipPieceSize bytes and writes them;
// the write's completion schedules the next piece. `done` is the engine's
// handler of the whole body and is told exactly once by the chain.
class SizelessStreamDownloadTask final : public AppBackup::Concurrency::Task,
                                         public std::enable_shared_from_this<SizelessStreamDownloadTask>,
                                         public Http::Streams::AsyncWriteHandler {
 public:
  SizelessStreamDownloadTask(std::shared_ptr<InputStream> stream, Http::Streams::WriteStream& output,
                             std::shared_ptr<Http::InTaskScheduler> scheduler, std::shared_ptr<Tracer> tracer,
                             Http::Streams::AsyncWriteHandler& done, std::function<void()> remove)
      : stream_(std::move(stream)),
        output_(output),
        scheduler_(std::move(scheduler)),
        tracer_(std::move(tracer)),
        done_(done),
        remove_(std::move(remove)) {}

  // Makes the piece after this one (or the first) and queues it; a piece that
  // cannot be queued ends the body.
  static void ScheduleNext(const std::shared_ptr<InputStream>& stream, Http::Streams::WriteStream& output,
                           const std::shared_ptr<Http::InTaskScheduler>& scheduler,
                           const std::shared_ptr<Tracer>& tracer, Http::Streams::AsyncWriteHandler& done,
                           const std::function<void()>& remove) {
    Common::Error error;
    try {
      auto next = std::make_shared<SizelessStreamDownloadTask>(stream, output, scheduler, tracer, done, remove);
      if (scheduler->Schedule(next)) return;
      error = Common::Error(1, "The archive's task queue has been shut down.", ERROR_LOCATION);
    } catch (...) {
      error = Common::AnyCurrentExceptionToError();
    }
    tracer->TraceError(Common::kTraceError, error, "Failed to schedule the next piece of the download.");
    done.OnWritten(error);
    if (remove) remove();
  }

  void OnWritten(Common::Error error) override {
    if (error.IsFailure()) {
      tracer_->TraceError(Common::kTraceError, error, "Body binary stream write failed.");
      done_.OnWritten(std::move(error));
      return;
    }
    if (stored_.IsFailure()) {
      done_.OnWritten(stored_);
      return;
    }
    ScheduleNext(stream_, output_, scheduler_, tracer_, done_, remove_);
  }

 protected:
  bool DoExecute() override {
    std::unique_ptr<AppBackup::Buffer> piece;
    try {
      piece = stream_->Read(kZipPieceSize);
    } catch (...) {
      return Fail(Common::AnyCurrentExceptionToError(), "Binary stream read failed. Sending EOF to stream");
    }
    // No buffer at all: the stream gave up before its end (an item without
    // data). The client must not take the cut file for a complete one.
    if (!piece) {
      return Fail(Common::Error(kErrorItemQuery, "The download stopped at an item without data.", ERROR_LOCATION),
                  "Binary stream read failed. Sending EOF to stream");
    }
    const std::uint64_t size = piece->GetDataSize();
    if (size == 0) {
      tracer_->Trace(Common::kTraceInformation, kArchiveTraceFacility, "Binary stream read completed.");
      done_.OnWritten(Common::Error());
      if (remove_) remove_();
      return true;
    }
    std::vector<Http::DataBlock> blocks;
    try {
      // The block owns the piece: its bytes go out without a copy.
      std::shared_ptr<AppBackup::Buffer> owner(std::move(piece));
      blocks.push_back(Http::DataBlock{std::shared_ptr<unsigned char>(owner, owner->GetData()), size, size});
    } catch (...) {
      return Fail(Common::AnyCurrentExceptionToError(), "Binary stream read failed. Sending EOF to stream");
    }
    output_.Write(std::move(blocks), shared_from_this());
    return true;
  }

 private:
  // Ends the body abnormally and removes the session.
  bool Fail(Common::Error error, const char* text) {
    stored_ = std::move(error);
    tracer_->TraceError(Common::kTraceError, stored_, "%s", text);
    done_.OnWritten(stored_);
    if (remove_) remove_();
    return true;
  }

  std::shared_ptr<InputStream> stream_;
  Http::Streams::WriteStream& output_;
  std::shared_ptr<Http::InTaskScheduler> scheduler_;
  std::shared_ptr<Tracer> tracer_;
  Http::Streams::AsyncWriteHandler& done_;
  Common::Error stored_;
  std::function<void()> remove_;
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
    SizelessStreamDownloadTask::ScheduleNext(stream_, stream, scheduler_, tracer_, handler, remove_);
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

bool DownloadZipTask::DoExecute() {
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
