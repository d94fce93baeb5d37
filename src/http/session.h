// What the session-bound handler bases need of the login sessions: the
// session manager that finds or opens a session, the session itself with its
// action queues, and the queue interface. The session layer implements them;
// the HTTP layer only calls them.
//
// A LimitedQueue runs its items one at a time in the order pushed and keeps a
// byte budget: Push refuses (false, nothing charged) an item whose size does
// not fit into what is left of the budget; an admitted item's size is given
// back when the item is released after its completion. The queue performs an
// item's action with its own handler and passes the action's one completion
// on to the item's handler. Push may be called from any thread.
//
// Sessions and the manager are shared between threads; every operation here
// may be called from any thread at any time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/non_copyable.h"
#include "common/ustring.h"
#include "concurrency/async_job.h"
#include "concurrency/deferred_job.h"
#include "http/credentials.h"
#include "net/jwt_algorithm.h"

namespace ArchiveServer {

class Tracer;

class LimitedQueue {
 public:
  // The work and the request's handler; the handler is not owned and must
  // outlive the item's completion.
  struct Item {
    std::shared_ptr<Async::Action> action;
    Http::Async::ActionHandler* handler = nullptr;
  };

  virtual ~LimitedQueue() = default;
  // True when admitted; false when `size` does not fit into the budget.
  virtual bool Push(Item item, std::uint64_t size) = 0;
};

}  // namespace ArchiveServer

namespace Http {

namespace Statistics {
class Snapshot;
}

// The byte budget of every action queue of a session.
inline constexpr std::uint64_t kActionQueueBudget = 4 * 1024 * 1024;

class Session : public Common::NonCopyable {
 public:
  virtual ~Session() = default;
  // The session identifier (GUID text).
  virtual std::string GetId() = 0;
  // A copy; the user name is lower case.
  virtual Credentials GetCredentials() = 0;
  // The statistics period that was current when the session was opened; not
  // owned, shared by all sessions.
  virtual Statistics::Snapshot* GetStatistics() = 0;
  // The session's own queue.
  virtual std::shared_ptr<ArchiveServer::LimitedQueue> GetActionQueue() = 0;
  // The queue of one archive, made on first use.
  virtual std::shared_ptr<ArchiveServer::LimitedQueue> GetArchiveActionQueue(const std::string& archiveId) = 0;
};

class SessionManager : public Common::NonCopyable {
 public:
  virtual ~SessionManager() = default;
  // The new or existing session of the credentials; null when none could be
  // opened. May throw Common::Error.
  virtual std::shared_ptr<Session> OpenSession(const Credentials& credentials, const Common::UString& tenantId,
                                               int accountType,
                                               const std::shared_ptr<ArchiveServer::Tracer>& tracer) = 0;
  // Null when no live session has the identifier.
  virtual std::shared_ptr<Session> GetSessionById(const std::string& id) = 0;
  // Null when no live session was opened for the credentials.
  virtual std::shared_ptr<Session> FindSessionForCredentials(const Credentials& credentials, int accountType) = 0;
  // True when archives are kept in a local folder, false in the cloud.
  virtual bool IsLocalStorage() = 0;
  // The key that verifies bearer tokens; empty when none is configured. May
  // throw Common::Error.
  virtual Network::JWT::Key GetJwtKey() = 0;
};

}  // namespace Http
