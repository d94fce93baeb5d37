// One ZIP download session: what a client fixed when it created it (the
// archive's read archiver, the item paths, the file name, whether deleted items
// are wanted, the backup), the login it belongs to, and at most one accepted
// content request. The sessions manager creates and files it;
// CreateReadingTask builds the pipeline of the download (scheme cursor, ZIP
// stream, answer task) for the first content request and refuses every later
// one with 403 (0x2A00001), also after the download ended.
//
// A session is shared by the manager's table, handlers and the download's
// tasks; every operation may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/non_copyable.h"
#include "concurrency/task.h"
#include "download/excluded_prefixes.h"
#include "http/request.h"
#include "platform/thread_safety.h"

namespace Json {
class Value;
}

namespace Http {
class InTaskScheduler;
}

namespace ArchiveServer {

class DownloadZipTask;
class InputStream;
class ReadArchiver;
class Tracer;

inline constexpr std::uint32_t kErrorDownloadInExecution = 0x2A00001;

class DownloadSession : public Common::NonCopyable {
 public:
  using Callback = std::function<void()>;

  // `prolong` restarts the session's expiry, `remove` takes it out of the
  // manager.
  DownloadSession(std::string id, std::shared_ptr<ReadArchiver> archiver,
                  std::shared_ptr<const std::vector<std::string>> items, std::string fileName, bool showDeleted,
                  std::uint64_t slice, std::shared_ptr<const Json::Value> downloadScheme,
                  std::shared_ptr<const ExcludedPrefixes> excludedPrefixes, Callback prolong, Callback remove,
                  std::shared_ptr<Tracer> tracer);
  ~DownloadSession();

  const std::string& GetId() const { return id_; }
  const std::shared_ptr<ReadArchiver>& GetReadArchiver() const { return archiver_; }
  const std::string& GetFileName() const { return fileName_; }
  const std::vector<std::string>& GetItems() const { return *items_; }
  bool ShowsDeleted() const { return showDeleted_; }
  std::uint64_t GetSlice() const { return slice_; }

  // Binds the session to the login that created it; only the first call
  // counts. A session bound to nobody belongs to nobody.
  void BindOwner(const std::string& owner) EXCLUDES(mutex_);
  bool IsOwnedBy(const std::string& owner) EXCLUDES(mutex_);

  // The task that answers the content request with the ZIP download, to be
  // queued on the archive's task queue; null when the request was refused (the
  // refusal is then in `response` and `handler` has been told). Errors reading
  // the backup's scheme are thrown and leave the session as it was. A caller
  // that cannot queue the task abandons it (DownloadZipTask::Abandon) and
  // answers the request itself; a task let go of otherwise answers it.
  std::shared_ptr<DownloadZipTask> CreateReadingTask(const std::shared_ptr<Http::InTaskScheduler>& scheduler,
                                                     const std::shared_ptr<Tracer>& tracer,
                                                     std::unique_ptr<Http::Response>& response,
                                                     Http::Async::ActionHandler& handler) EXCLUDES(mutex_);
  // Gives back the content request of a task that could not be queued (and
  // was abandoned), so that a later request may try again.
  void AbandonReadingTask() EXCLUDES(mutex_);
  // Whether a content request has been accepted (and not abandoned).
  bool IsInExecution() EXCLUDES(mutex_);

 private:
  const std::string id_;
  const std::shared_ptr<ReadArchiver> archiver_;
  const std::shared_ptr<const std::vector<std::string>> items_;
  const std::string fileName_;
  const bool showDeleted_;
  const std::uint64_t slice_;
  const std::shared_ptr<const Json::Value> downloadScheme_;
  const std::shared_ptr<const ExcludedPrefixes> excludedPrefixes_;
  const Callback prolong_;
  const Callback remove_;
  const std::shared_ptr<Tracer> tracer_;
  Platform::Mutex mutex_;
  std::shared_ptr<InputStream> stream_ GUARDED_BY(mutex_);
  std::string owner_ GUARDED_BY(mutex_);
};

}  // namespace ArchiveServer
