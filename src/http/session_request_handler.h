// The bases of every handler that acts for a logged-in user.
//
// SessionRequestHandler takes the engine's call, copies the request and
// returns at once; a job on a thread of its own then finds the login session
// (a verified bearer token in "Authorization", else the login of the first
// GUID-shaped "qvj-session-id" cookie, SessionManager::GetSessionById), and
// hands the request, the session and a per-request tracer to the
// session-bound Handle, with the request's bytes and its answer counted in
// the session's statistics. Without a session the answer is 401 (0x2A0000D).
// An "archive-access-token" that the answer to a cookie request sets is bound
// to that login (SessionManager::BindArchiveAccessToken), so that its logout
// revokes the token. Traces show cookie values and tokens masked only. When archives live in the cloud storage and the
// request has neither a non-empty "From" header nor a "backend-session-id"
// cookie equal to the session's user name, the answer is a 307 redirect to the
// request's own address that sets that cookie; the work is not done. Failures
// are answered with the error document of their error.
//
// The three variants queue their work on the session's action queue
// (SessionSyncRequestHandler) or on the queue of the archive the request names
// (ArchiveSyncRequestHandler, ArchiveRequestHandler), charging the request's
// size against the queue's budget (http/request_queueing.h).
//
// Handlers are shared by the engine's threads and keep no state of their own
// after construction; they must outlive every request they started.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "http/archive_tracer.h"
#include "http/handler_store.h"
#include "http/request_queueing.h"
#include "http/session.h"

namespace Http::Mobile {

// The cookie that carries a login (SessionManager::OpenLogin), and the one
// that carries the user name a session bound to cloud archives expects.
inline constexpr char kSessionIdCookie[] = "qvj-session-id";
inline constexpr char kBackendSessionCookie[] = "backend-session-id";

// The first "qvj-session-id" cookie value that is GUID-shaped; empty when none.
std::string GetSessionIdCookie(const Headers& headers);
// The same rule for the cookie "archive-access-token".
std::string GetArchiveAccessToken(const Headers& headers);
// Sets (replaces) "Set-Cookie" to the cookie "archive-access-token" (Path=/,
// HttpOnly, SameSite=Strict, and Secure when `secure`: handlers pass their
// session manager's UsesSecureCookies).
void SetArchiveAccessTokenCookie(const std::string& token, std::map<std::string, std::string>& headers, bool secure);

// The "Location" of the sticky-cookie redirect: the path, "?" and the query,
// "#" and the fragment, percent-encoded where a byte may not stand in that
// part (CR and LF included), with exactly one leading "/", so that it always
// names a path on this server.
std::string MakeRedirectLocation(const Uri& uri);

class SessionRequestHandler : public Server::RequestHandler {
 public:
  SessionRequestHandler(std::shared_ptr<SessionManager> manager, std::string name,
                        ArchiveServer::RequestExecution execution = ArchiveServer::DefaultRequestExecution());

  // The engine's entry.
  std::shared_ptr<Async::Job> Handle(std::unique_ptr<Request> request, std::unique_ptr<Response>& response,
                                     Async::ActionHandler& handler) final;

  // The session-bound entry, on a pool thread: stores the answer in
  // `response` and completes `handler` once, now or later (then it returns a
  // job that may cancel the work).
  virtual std::shared_ptr<Async::Job> Handle(std::unique_ptr<Request> request, const std::shared_ptr<Session>& session,
                                             const std::shared_ptr<ArchiveServer::Tracer>& tracer,
                                             std::unique_ptr<Response>& response, Async::ActionHandler& handler) = 0;

 protected:
  const std::shared_ptr<SessionManager>& GetSessionManager() const { return manager_; }
  const std::string& GetName() const { return name_; }
  const ArchiveServer::RequestExecution& GetExecution() const { return execution_; }

 private:
  class Job;

  std::shared_ptr<SessionManager> manager_;
  std::string name_;
  ArchiveServer::RequestExecution execution_;
};

// Synchronous work on the session's own queue.
class SessionSyncRequestHandler : public SessionRequestHandler {
 public:
  using SessionRequestHandler::Handle;
  using SessionRequestHandler::SessionRequestHandler;

  std::shared_ptr<Async::Job> Handle(std::unique_ptr<Request> request, const std::shared_ptr<Session>& session,
                                     const std::shared_ptr<ArchiveServer::Tracer>& tracer,
                                     std::unique_ptr<Response>& response, Async::ActionHandler& handler) final;

  // The work, on a queue thread; a thrown Common::Error is answered with its
  // error document.
  virtual std::unique_ptr<Response> Handle(Request& request, Session& session, ArchiveServer::Tracer& tracer) = 0;
  // The bytes charged against the queue's budget (the body size).
  virtual std::uint64_t GetRequestSize(Request& request) = 0;
};

// Synchronous work on the queue of the archive the request names.
class ArchiveSyncRequestHandler : public SessionRequestHandler {
 public:
  using SessionRequestHandler::Handle;
  using SessionRequestHandler::SessionRequestHandler;

  std::shared_ptr<Async::Job> Handle(std::unique_ptr<Request> request, const std::shared_ptr<Session>& session,
                                     const std::shared_ptr<ArchiveServer::Tracer>& tracer,
                                     std::unique_ptr<Response>& response, Async::ActionHandler& handler) final;

  virtual std::unique_ptr<Response> Handle(Request& request, Session& session, const std::string& archiveId,
                                           ArchiveServer::Tracer& tracer) = 0;
  virtual std::uint64_t GetRequestSize(Request& request) = 0;
  virtual std::string GetArchiveId(const Request& request) = 0;
};

// Asynchronous work on the queue of the archive the request names: the work
// is started with a handler it completes once, now or later.
class ArchiveRequestHandler : public SessionRequestHandler {
 public:
  using SessionRequestHandler::Handle;
  using SessionRequestHandler::SessionRequestHandler;

  std::shared_ptr<Async::Job> Handle(std::unique_ptr<Request> request, const std::shared_ptr<Session>& session,
                                     const std::shared_ptr<ArchiveServer::Tracer>& tracer,
                                     std::unique_ptr<Response>& response, Async::ActionHandler& handler) final;

  virtual std::shared_ptr<Async::Job> Handle(const std::shared_ptr<Request>& request,
                                             const std::shared_ptr<Session>& session, const std::string& archiveId,
                                             const std::shared_ptr<ArchiveServer::Tracer>& tracer,
                                             std::unique_ptr<Response>& response, Async::ActionHandler& handler) = 0;
  virtual std::uint64_t GetRequestSize(Request& request) = 0;
  virtual std::string GetArchiveId(const Request& request) = 0;
};

}  // namespace Http::Mobile
