// The server-wide table of ZIP download sessions, as the login sessions see
// it. The session manager creates one manager at start-up (through the
// factory the program hands it, on the session manager's event loop, with the
// download scheme) and shares it with every login session, so a download
// session is found by its id alone. The downloads folder implements it.
//
// Both operations may be called from any thread but the event loop's own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Json {
class Value;
}

namespace Http {
class EventLoop;
}

namespace ArchiveServer {

class DownloadSession;
class ReadArchiver;
class Tracer;

class DownloadSessionsManager {
 public:
  virtual ~DownloadSessionsManager() = default;

  // Files a new session under `id` (a fresh random GUID text chosen by the
  // caller) and starts its expiry; an id already filed keeps its session.
  virtual void CreateNewDownloadSession(const std::string& id, std::shared_ptr<ReadArchiver> archiver,
                                        std::shared_ptr<const std::vector<std::string>> items,
                                        const std::string& fileName, bool showDeleted, std::uint64_t slice,
                                        std::shared_ptr<Tracer> tracer) = 0;
  // Empty when no session has the id.
  virtual std::shared_ptr<DownloadSession> GetDownloadSession(const std::string& id) = 0;
  // Releases every filed session (and with it the read archiver it holds)
  // now; downloads still streaming keep their session until they end. The
  // session manager calls it when it stops, before the login sessions end.
  virtual void CloseAll() = 0;
};

// Makes the manager on `loop` with the download scheme document (which lives
// for the whole run).
using DownloadSessionsManagerFactory = std::function<std::shared_ptr<DownloadSessionsManager>(
    const std::shared_ptr<Http::EventLoop>& loop, const Json::Value& downloadScheme)>;

}  // namespace ArchiveServer
