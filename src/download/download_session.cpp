/*
 * Holds the parameters of one ZIP download and hands out the task that streams it. The stored
 * stream doubles as the mark that a content request was accepted: it is set together with the
 * task, nothing here clears it when a download ends, and only AbandonReadingTask does so. One
 * mutex guards the stream and the owner; the other members are constant after construction and are
 * read without it.
 */
#include "download/download_session.h"

#include <json/value.h>

#include <utility>

#include "archive/archive_errors.h"
#include "archive/archive_scheme.h"
#include "archive/read_archiver.h"
#include "download/download_zip_task.h"
#include "download/zip_pipeline.h"
#include "http/archive_tracer.h"
#include "http/error_response.h"

namespace ArchiveServer {

// A null `items` or `downloadScheme` is replaced by an empty value, so GetItems and
// CreateReadingTask can dereference the members unchecked. `tracer` may be null and is tested
// before use.
DownloadSession::DownloadSession(std::string id, std::shared_ptr<ReadArchiver> archiver,
                                 std::shared_ptr<const std::vector<std::string>> items, std::string fileName,
                                 bool showDeleted, std::uint64_t slice,
                                 std::shared_ptr<const Json::Value> downloadScheme,
                                 std::shared_ptr<const ExcludedPrefixes> excludedPrefixes, Callback prolong,
                                 Callback remove, std::shared_ptr<Tracer> tracer)
    : id_(std::move(id)),
      archiver_(std::move(archiver)),
      items_(items ? std::move(items) : std::make_shared<const std::vector<std::string>>()),
      fileName_(std::move(fileName)),
      showDeleted_(showDeleted),
      slice_(slice),
      downloadScheme_(downloadScheme ? std::move(downloadScheme) : std::make_shared<const Json::Value>()),
      excludedPrefixes_(std::move(excludedPrefixes)),
      prolong_(std::move(prolong)),
      remove_(std::move(remove)),
      tracer_(std::move(tracer)) {
  if (tracer_)
    tracer_->Trace(Common::kTraceInformation, kArchiveTraceFacility, "DownloadSession: constructor @%p",
                   static_cast<void*>(this));
}

DownloadSession::~DownloadSession() {
  if (tracer_)
    tracer_->Trace(Common::kTraceInformation, kArchiveTraceFacility, "DownloadSession: destructor @%p",
                   static_cast<void*>(this));
}

// An empty owner_ means "not bound yet", so binding to an empty string changes nothing and a later
// call can still bind the session.
void DownloadSession::BindOwner(const std::string& owner) {
  Platform::MutexLock lock(mutex_);
  if (owner_.empty()) owner_ = owner;
}

bool DownloadSession::IsOwnedBy(const std::string& owner) {
  Platform::MutexLock lock(mutex_);
  // Without the first test an unbound session would belong to a caller whose owner string is
  // empty.
  return !owner_.empty() && owner_ == owner;
}

std::shared_ptr<DownloadZipTask> DownloadSession::CreateReadingTask(
    const std::shared_ptr<Http::InTaskScheduler>& scheduler, const std::shared_ptr<Tracer>& tracer,
    std::unique_ptr<Http::Response>& response, Http::Async::ActionHandler& handler) {
  // Every content request reads its own copies of both schemes, before the
  // lock: a backup whose scheme cannot be read leaves the session idle.
  const std::shared_ptr<ArchiveScheme> scheme = archiver_->GetScheme(slice_);
  // A null scheme becomes an error here, before GetJson would dereference it.
  if (!scheme) throw Common::Error(kErrorItemQuery, "Failed to get the backup's scheme.", ERROR_LOCATION);
  auto backupScheme = std::make_shared<const Json::Value>(scheme->GetJson());
  auto downloadScheme = std::make_shared<const Json::Value>(*downloadScheme_);

  Platform::MutexLock lock(mutex_);
  // Test and assignment of stream_ happen under one lock, so of two simultaneous requests the
  // second finds the stream of the first.
  if (stream_) {
    const Common::Error refusal(kErrorDownloadInExecution,
                                "Download request already in execution. Multiple download requests per download "
                                "session not supported",
                                ERROR_LOCATION_AT("CreateReadingTask", 77));
    // The response is in place before the handler hears of the completion, as it may use the
    // response at once.
    response = Http::MakeErrorResponse(403, refusal);
    handler.OnComplete(refusal);
    return nullptr;
  }
  auto stream = CreateZipStream(ZipStreamInputs{archiver_, items_, showDeleted_, scheduler, slice_, excludedPrefixes_,
                                                std::move(backupScheme), std::move(downloadScheme), tracer, prolong_});
  // Reached only when CreateZipStream did not throw, so a failure there leaves the session idle.
  stream_ = stream;
  return std::make_shared<DownloadZipTask>(std::move(stream), fileName_, scheduler, tracer, response, handler, remove_);
}

void DownloadSession::AbandonReadingTask() {
  Platform::MutexLock lock(mutex_);
  // Drops the session's share of the stream; the abandoned task may still hold its own.
  stream_.reset();
}

bool DownloadSession::IsInExecution() {
  Platform::MutexLock lock(mutex_);
  return stream_ != nullptr;
}

}  // namespace ArchiveServer
