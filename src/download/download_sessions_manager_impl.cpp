/*
 * Keeps ZIP download sessions in a map by id and drops each one when it is removed or its timer
 * runs out. A new session is built on the caller's thread, with callbacks that lead back here by
 * weak pointer and id. Filing, lookup, prolonging and removal then go through RunOnLoop, which
 * blocks until the loop has run or dropped the closure. The expiry closure already runs on the
 * loop, so it works on the map directly.
 */
#include "download/download_sessions_manager_impl.h"

#include <json/value.h>

#include <utility>

#include "concurrency/canceller.h"
#include "concurrency/event_loop.h"
#include "download/download_session.h"
#include "download/loop_hand_over.h"
#include "http/archive_tracer.h"

namespace ArchiveServer {

// The prefixes are read from the scheme once, here; the sessions share that result and the one
// copy of the scheme.
DownloadSessionsManagerImpl::DownloadSessionsManagerImpl(std::shared_ptr<Http::EventLoop> loop,
                                                         const Json::Value& downloadScheme,
                                                         std::chrono::nanoseconds expiry)
    : downloadScheme_(std::make_shared<const Json::Value>(downloadScheme)),
      loop_(std::move(loop)),
      expiry_(expiry),
      excludedPrefixes_(ReadExcludedPrefixes(downloadScheme)) {}

// The expiry closures hold a plain `this`, so the table and its timers must be gone before the
// members are. As this waits for the loop, the last owner must not let go on the loop's own
// thread.
DownloadSessionsManagerImpl::~DownloadSessionsManagerImpl() { CloseAll(); }

void DownloadSessionsManagerImpl::CloseAll() {
  // Timers belong to the loop's scheduler: they are destroyed on its thread.
  // Sessions are released there too; none of them refers to the manager.
  if (!RunOnLoop([this] { table_.clear(); })) table_.clear();
}

bool DownloadSessionsManagerImpl::RunOnLoop(const std::function<void()>& work) {
  return RunOnLoopAndWait(*loop_, work);
}

void DownloadSessionsManagerImpl::CreateNewDownloadSession(const std::string& id,
                                                           std::shared_ptr<ReadArchiver> archiver,
                                                           std::shared_ptr<const std::vector<std::string>> items,
                                                           const std::string& fileName, bool showDeleted,
                                                           std::uint64_t slice, std::shared_ptr<Tracer> tracer) {
  // A shared_ptr must own the manager: otherwise this pointer is empty and neither callback below
  // reaches the table.
  const std::weak_ptr<DownloadSessionsManagerImpl> self = weak_from_this();
  auto prolong = [self, id]() {
    if (auto manager = self.lock()) manager->ProlongDownloadSession(id);
  };
  auto remove = [self, id, tracer]() {
    if (tracer) {
      tracer->Trace(Common::kTraceInformation, kArchiveTraceFacility,
                    "DownloadSessionsManager: remove download session %s", id.c_str());
    }
    if (auto manager = self.lock()) manager->RemoveDownloadSession(id);
  };
  auto session = std::make_shared<DownloadSession>(id, std::move(archiver), std::move(items), fileName, showDeleted,
                                                   slice, downloadScheme_, excludedPrefixes_, std::move(prolong),
                                                   std::move(remove), tracer);
  // The closure may refer to locals because RunOnLoop waits for it. An id already filed still
  // counts as success: the old session stays and this one is released on return.
  const bool filed = RunOnLoop([&]() { InsertDownloadSession(id, session, CreateSessionExpirationTimer(id, tracer)); });
  if (!filed) {
    throw Common::Error(AppBackup::kErrorCanceled, "Canceled.", ERROR_LOCATION);
  }
}

std::shared_ptr<DownloadSession> DownloadSessionsManagerImpl::GetDownloadSession(const std::string& id) {
  std::shared_ptr<DownloadSession> found;
  (void)RunOnLoop([&]() {
    const auto entry = table_.find(id);
    // Copied out, so the caller's session outlives its entry. A lookup leaves the expiry timer
    // alone.
    if (entry != table_.end()) found = entry->second.session;
  });
  return found;
}

void DownloadSessionsManagerImpl::ProlongDownloadSession(const std::string& id) {
  (void)RunOnLoop([&]() { RestartExpirationTimer(id); });
}

void DownloadSessionsManagerImpl::RemoveDownloadSession(const std::string& id) {
  // The entry is moved out first, so that the session is released after the
  // table no longer names it.
  (void)RunOnLoop([&]() {
    const auto entry = table_.find(id);
    if (entry == table_.end()) return;
    Entry removed = std::move(entry->second);
    table_.erase(entry);
  });
}

std::shared_ptr<DownloadSessionsManagerImpl::ExpiryTimer> DownloadSessionsManagerImpl::CreateSessionExpirationTimer(
    const std::string& id, std::shared_ptr<Tracer> tracer) {
  auto expire = [this, id, tracer](GenericEventScheduler::TimePoint) {
    if (tracer) {
      tracer->Trace(Common::kTraceInformation, kArchiveTraceFacility,
                    "DownloadSessionsManager: Download session %s has expired. Removing... ", id.c_str());
    }
    // No RunOnLoop here: this is the loop thread, which would wait for itself.
    const auto entry = table_.find(id);
    if (entry == table_.end()) return;
    // Holds the timer and the session until the closure ends, past the erase that takes the id
    // out.
    Entry expired = std::move(entry->second);
    table_.erase(entry);
  };
  return std::make_shared<ExpiryTimer>(loop_->GetScheduler(), std::move(expire), expiry_);
}

void DownloadSessionsManagerImpl::InsertDownloadSession(const std::string& id, std::shared_ptr<DownloadSession> session,
                                                        std::shared_ptr<ExpiryTimer> timer) {
  // For an id already in the table try_emplace changes nothing, so the filed session keeps its
  // running timer and the new timer is not started.
  auto [entry, added] = table_.try_emplace(id, Entry{timer, std::move(session)});
  if (added) entry->second.timer->Start();
}

void DownloadSessionsManagerImpl::RestartExpirationTimer(const std::string& id) {
  const auto entry = table_.find(id);
  if (entry != table_.end()) entry->second.timer->Start();
}

std::shared_ptr<DownloadSessionsManager> CreateDownloadSessionsManager(const std::shared_ptr<Http::EventLoop>& loop,
                                                                       const Json::Value& downloadScheme) {
  return std::make_shared<DownloadSessionsManagerImpl>(loop, downloadScheme);
}

}  // namespace ArchiveServer
