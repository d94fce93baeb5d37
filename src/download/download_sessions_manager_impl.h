// The server's table of ZIP download sessions. The table lives on one event
// loop: every public operation hands its table work to the loop thread and
// waits for it, so the table needs no lock. Each filed session has a one-shot
// expiry timer on the loop (60 s), restarted whenever the session's ZIP stream
// is made or read, so a download that keeps reading never expires; a session
// nobody reads disappears after the expiry, and the stream pump removes it at
// the end of the download.
//
// The callbacks handed to each session refer to the manager weakly: a session
// never keeps the manager (nor its loop) alive, and when the manager's last
// owner lets go, the filed sessions and their timers are released on the loop.
//
// Public operations may be called from any thread but the loop's own. When the
// loop drops the work without running it (it is being torn down), a lookup
// finds nothing, prolonging and removing do nothing, and filing a session
// throws; the caller is never left waiting.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "concurrency/generic_event_scheduler.h"
#include "download/excluded_prefixes.h"
#include "http/download_sessions_manager.h"

namespace ArchiveServer {

// How long a session stays filed after its last read.
inline constexpr std::chrono::nanoseconds kDownloadSessionExpiry{60'000'000'000};

class DownloadSessionsManagerImpl final : public DownloadSessionsManager,
                                          public std::enable_shared_from_this<DownloadSessionsManagerImpl> {
 public:
  // Keeps its own copy of `downloadScheme`, shared with the sessions.
  DownloadSessionsManagerImpl(std::shared_ptr<Http::EventLoop> loop, const Json::Value& downloadScheme,
                              std::chrono::nanoseconds expiry = kDownloadSessionExpiry);
  // Releases the filed sessions and their timers on the loop thread.
  ~DownloadSessionsManagerImpl() override;

  void CreateNewDownloadSession(const std::string& id, std::shared_ptr<ReadArchiver> archiver,
                                std::shared_ptr<const std::vector<std::string>> items, const std::string& fileName,
                                bool showDeleted, std::uint64_t slice, std::shared_ptr<Tracer> tracer) override;
  std::shared_ptr<DownloadSession> GetDownloadSession(const std::string& id) override;
  void CloseAll() override;
  // Restarts the expiry of `id`; unknown ids are ignored.
  void ProlongDownloadSession(const std::string& id);
  // Takes `id` out of the table; unknown ids are ignored.
  void RemoveDownloadSession(const std::string& id);

 private:
  using ExpiryTimer = BasicTimer<>;
  struct Entry {
    std::shared_ptr<ExpiryTimer> timer;
    std::shared_ptr<DownloadSession> session;
  };

  // Runs `work` on the loop thread and waits until it has run or has been
  // dropped; true when it ran.
  bool RunOnLoop(const std::function<void()>& work);

  // Loop thread only.
  std::shared_ptr<ExpiryTimer> CreateSessionExpirationTimer(const std::string& id, std::shared_ptr<Tracer> tracer);
  void InsertDownloadSession(const std::string& id, std::shared_ptr<DownloadSession> session,
                             std::shared_ptr<ExpiryTimer> timer);
  void RestartExpirationTimer(const std::string& id);

  const std::shared_ptr<const Json::Value> downloadScheme_;
  const std::shared_ptr<Http::EventLoop> loop_;
  const std::chrono::nanoseconds expiry_;
  // Touched on the loop thread only.
  std::map<std::string, Entry> table_;
  const std::shared_ptr<const ExcludedPrefixes> excludedPrefixes_;
};

// The manager with the standard expiry; matches DownloadSessionsManagerFactory.
std::shared_ptr<DownloadSessionsManager> CreateDownloadSessionsManager(const std::shared_ptr<Http::EventLoop>& loop,
                                                                       const Json::Value& downloadScheme);

}  // namespace ArchiveServer
