#include "http/session_request_handler.h"

#include <cctype>
#include <cstdint>
#include <exception>
#include <functional>
#include <string_view>
#include <tuple>
#include <utility>

#include "common/guid.h"
#include "common/message_catalog.h"
#include "common/mutex.h"
#include "common/utf8.h"
#include "http/action_context.h"
#include "http/bearer_token.h"
#include "http/cookies.h"
#include "http/error_response.h"
#include "http/fetch_request.h"
#include "http/request_tracer.h"
#include "http/request_utils.h"
#include "http/statistics.h"
#include "http/traffic_counting.h"
#include "platform/thread_pool/worker_pool.h"

namespace Http::Mobile {
namespace {

constexpr int kFacility = ArchiveServer::kArchiveTraceFacility;

constexpr std::uint32_t kErrorNoSession = 0x2A0000D;

constexpr char kArchiveAccessTokenCookie[] = "archive-access-token";

// The first value of `name` that is GUID-shaped, in the order the cookies
// came; empty when none is.
std::string FirstGuidCookie(const Headers& headers, const std::string& name) {
  const auto cookies = GetCookies(headers);
  const auto [begin, end] = cookies.equal_range(name);
  for (auto it = begin; it != end; ++it) {
    if (Common::IsGuidString(it->second.c_str())) return it->second;
  }
  return {};
}

// A shared owner of `wrapped` that, when its last copy goes, releases
// `wrapped` first and then the companions, in order; so the companions live
// exactly as long as the owner (also when `wrapped` is null).
template <typename T, typename... Companions>
std::shared_ptr<T> BindLifetime(std::shared_ptr<T> wrapped, Companions... companions) {
  T* pointer = wrapped.get();
  return std::shared_ptr<T>(
      pointer, [wrapped = std::move(wrapped), companions = std::make_tuple(std::move(companions)...)](T*) mutable {
        wrapped.reset();
        std::apply([](auto&... each) { (each.reset(), ...); }, companions);
      });
}

// Percent-encodes every byte of `text` that may not stand in a URI path
// (`query` false) or a query or fragment (`query` true) as it is; an existing
// "%XX" escape is kept.
std::string EncodeUriPart(const std::string& text, bool query) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const auto isHex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       std::string_view("-._~!$&'()*+,;=:@/").find(static_cast<char>(c)) != std::string_view::npos ||
                       (query && c == '?');
    const bool escape = c == '%' && i + 2 < text.size() && isHex(text[i + 1]) && isHex(text[i + 2]);
    if (plain || escape) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

// Told when the work behind the session-bound entry ends: lets `answered`
// see the answer, traces the end and passes the completion on. It keeps
// itself, the next handler and the job of the request alive until then,
// whoever else lets go of them first.
class RequestHandlerTracker final : public Async::ActionHandler {
 public:
  RequestHandlerTracker(std::shared_ptr<ArchiveServer::Tracer> tracer, std::shared_ptr<Async::ActionHandler> next,
                        std::shared_ptr<void> request, std::function<void()> answered)
      : tracer_(std::move(tracer)),
        next_(std::move(next)),
        request_(std::move(request)),
        answered_(std::move(answered)) {}

  void OnComplete(Common::Error error) override {
    // Released when this call returns, which may destroy this tracker.
    const std::shared_ptr<void> request = std::move(request_);
    const std::shared_ptr<Async::ActionHandler> next = next_;
    if (answered_) answered_();
    if (error.IsFailure()) {
      tracer_->TraceError(Common::kTraceError, error, nullptr);
    } else {
      tracer_->Trace(Common::kTraceInformation, kFacility, "Exited.");
    }
    next->OnComplete(std::move(error));
  }

 private:
  std::shared_ptr<ArchiveServer::Tracer> tracer_;
  std::shared_ptr<Async::ActionHandler> next_;
  std::shared_ptr<void> request_;
  const std::function<void()> answered_;
};

// What the queued variants hand to their queue: the request in shared
// ownership, the archive it names (asked for before its size) and the queue
// its work waits on, the archive's or else the session's own.
struct QueuedRequest {
  std::shared_ptr<Request> request;
  std::string archiveId;
  std::uint64_t size = 0;
  std::shared_ptr<ArchiveServer::LimitedQueue> queue;
};

template <typename Variant>
QueuedRequest PrepareQueuedRequest(Variant& variant, std::unique_ptr<Request> request, Session& session) {
  QueuedRequest queued;
  queued.request = std::move(request);
  if constexpr (requires(const Request& named) { variant.GetArchiveId(named); }) {
    queued.archiveId = variant.GetArchiveId(*queued.request);
    queued.size = variant.GetRequestSize(*queued.request);
    queued.queue = session.GetArchiveActionQueue(queued.archiveId);
  } else {
    queued.size = variant.GetRequestSize(*queued.request);
    queued.queue = session.GetActionQueue();
  }
  return queued;
}

}  // namespace

std::string GetSessionIdCookie(const Headers& headers) { return FirstGuidCookie(headers, kSessionIdCookie); }

std::string GetArchiveAccessToken(const Headers& headers) {
  return FirstGuidCookie(headers, kArchiveAccessTokenCookie);
}

void SetArchiveAccessTokenCookie(const std::string& token, std::map<std::string, std::string>& headers, bool secure) {
  headers["Set-Cookie"] = FormatSetCookie(kArchiveAccessTokenCookie, token, secure);
}

std::string MakeRedirectLocation(const Uri& uri) {
  const std::string path = uri.GetPath().Path;
  const std::size_t start = path.find_first_not_of('/');
  // "//host" would leave this server: one "/" only.
  std::string location = "/" + (start == std::string::npos ? std::string() : EncodeUriPart(path.substr(start), false));
  const std::string query = uri.GetQuery();
  if (!query.empty()) location += "?" + EncodeUriPart(query, true);
  const std::string fragment = uri.GetFragment();
  if (!fragment.empty()) location += "#" + EncodeUriPart(fragment, true);
  return location;
}

class SessionRequestHandler::Job final : public Async::Job, public std::enable_shared_from_this<Job> {
 public:
  Job(SessionRequestHandler& owner, std::unique_ptr<Request> request, std::unique_ptr<Response>& response,
      Async::ActionHandler& handler)
      : owner_(owner), request_(std::move(request)), response_(response), handler_(handler) {}

  // Runs Execute on a pool thread; the queued work keeps the job alive.
  void Start() {
    auto run =
        std::make_unique<ArchiveServer::FunctionalSynchronousJob>([self = shared_from_this()] { self->Execute(); });
    owner_.execution_.threads->Run(std::move(run), ArchiveServer::GetNullActionHandler());
  }

  void Cancel() override {
    std::shared_ptr<Async::Job> job;
    {
      Common::MutexLock lock(mutex_);
      job = subJob_;
    }
    if (job) job->Cancel();
  }

 private:
  std::uint64_t RequestNumber() const { return reinterpret_cast<std::uintptr_t>(request_->GetContext()); }

  std::shared_ptr<ArchiveServer::Tracer> MakeTracer(std::uint64_t number, const std::string& sessionId) const {
    return std::shared_ptr<ArchiveServer::Tracer>(CreateRequestTracer(number, owner_.name_, sessionId));
  }

  void Execute() {
    const std::uint64_t number = RequestNumber();
    std::shared_ptr<ArchiveServer::Tracer> tracer = MakeTracer(number, "");
    tracer->Trace(Common::kTraceInformation, kFacility, "SessionRequestHandler:");
    Common::Error error;
    try {
      std::shared_ptr<Session> session = TryGetSessionFromAuthorizationHeader(tracer);
      if (!session) session = TryGetSessionFromCookies(*tracer);
      if (!session) return;  // answered
      if (!owner_.manager_->IsLocalStorage()) {
        const std::string userName = Common::ConvertToUtf8(session->GetCredentials().userName);
        if (!CheckIfStickyCookieExist(userName, *tracer)) return SetStickyAndRedirect(userName, *tracer);
      }
      tracer = MakeTracer(number, session->GetId());
      tracer->Trace(Common::kTraceDebug, kFacility, "Entered.");
      HandOff(session, tracer);
      return;
    } catch (const Common::Error& caught) {
      error = caught;
    } catch (const std::exception& caught) {
      error = Common::Error(1, caught.what(), ERROR_LOCATION);
    }
    tracer->TraceError(Common::kTraceError, error, "SessionRequestHandler");
    response_ = MakeInternalErrorResponse(error);
    handler_.OnComplete(error);
  }

  std::shared_ptr<Session> TryGetSessionFromAuthorizationHeader(const std::shared_ptr<ArchiveServer::Tracer>& tracer) {
    tracer->Trace(Common::kTraceInformation, kFacility, "TryGetSessionFromAuthorizationHeader");
    std::string value;
    if (!request_->GetHeaders().TryGet("Authorization", value)) {
      tracer->Trace(Common::kTraceInformation, kFacility, "AuthorizationHeader missing");
      return nullptr;
    }
    const std::string shown = MaskAuthorizationValue(value);
    tracer->Trace(Common::kTraceInformation, kFacility, "AuthorizationHeader = %s", shown.c_str());
    std::string token;
    if (!ParseBearerValue(value, token)) {
      tracer->Trace(Common::kTraceError, kFacility, "Invalid token header format %s : %s", "Authorization",
                    shown.c_str());
      refusal_ = "not a Bearer token";
      return nullptr;
    }
    const Network::JWT::Key key = owner_.manager_->GetJwtKey();
    std::unique_ptr<Network::JWT::Token> claims;
    try {
      claims = VerifyBearerToken(token, key);
    } catch (const Common::Error& error) {
      tracer->TraceError(Common::kTraceError, error, "Failed to decode JWT token");
      refusal_ = DescribeTokenRefusal(token, key, error);
      return nullptr;
    }
    const Credentials credentials(claims->uid, token, Common::UString());
    int accountType = 0;
    try {
      accountType = GetAccountType(*claims);
    } catch (const Common::Error& error) {
      TraceRefusal(*tracer, DescribeTokenRefusal(token, key, error));
      throw;
    }
    SessionManager& manager = *owner_.manager_;
    std::shared_ptr<Session> session = manager.FindSessionForCredentials(credentials, accountType);
    if (!session) session = manager.OpenSession(credentials, claims->tenantId, accountType, tracer);
    if (!session) {
      const Common::Error error(kErrorOpenSession, "Failed to open session.",
                                ERROR_LOCATION_AT("TryGetSessionFromAuthorizationHeader", __LINE__));
      tracer->TraceError(Common::kTraceError, error, nullptr);
      Common::ThrowError(error);
    }
    return session;
  }

  // Null after answering 401.
  std::shared_ptr<Session> TryGetSessionFromCookies(ArchiveServer::Tracer& tracer) {
    tracer.Trace(Common::kTraceInformation, kFacility, "TryGetSessionFromCookies:");
    const std::string id = GetSessionIdCookie(request_->GetHeaders());
    tracer.Trace(Common::kTraceInformation, kFacility, "sessionID = %s", MaskSecret(id).c_str());
    std::shared_ptr<Session> session = owner_.manager_->GetSessionById(id);
    if (session) {
      login_ = id;
      return session;
    }
    const Common::Error error(kErrorNoSession, ERROR_LOCATION_AT("Execute", __LINE__));
    tracer.TraceError(Common::kTraceError, error, nullptr);
    std::string refusal = refusal_.empty() ? "no token" : refusal_;
    if (!id.empty()) refusal += "; session cookie " + MaskSecret(id) + " unknown";
    TraceRefusal(tracer, refusal);
    response_ = MakeErrorResponse(401, error);
    // The refusal is traced above; the completion adds no record of its own.
    handler_.OnComplete(Common::NoError);
    return nullptr;
  }

  // The one line that says why a request is refused.
  static void TraceRefusal(ArchiveServer::Tracer& tracer, const std::string& refusal) {
    tracer.Trace(Common::kTraceInformation, kFacility, "Request refused: %s", refusal.c_str());
  }

  bool CheckIfStickyCookieExist(const std::string& userName, ArchiveServer::Tracer& tracer) {
    tracer.Trace(Common::kTraceDebug, kFacility, "Entering : CheckIfStickyCookieExist.");
    const Headers& headers = request_->GetHeaders();
    std::string from;
    if (headers.TryGet("From", from) && !from.empty()) return true;
    const auto cookies = GetCookies(headers);
    const auto found = cookies.find(kBackendSessionCookie);
    if (found == cookies.end()) {
      tracer.Trace(Common::kTraceDebug, kFacility, "No StickyCookieId found in cookies.");
      return false;
    }
    if (found->second != userName) {
      tracer.Trace(Common::kTraceDebug, kFacility, "StickyCookieId mismatch.");
      return false;
    }
    return true;
  }

  void SetStickyAndRedirect(const std::string& userName, ArchiveServer::Tracer& tracer) {
    const std::string location = MakeRedirectLocation(request_->GetUri());
    tracer.Trace(Common::kTraceDebug, kFacility, "Entering : SetStickyAndRedirect.");
    const std::string cookies = JoinCookies({{kBackendSessionCookie, userName}});
    tracer.Trace(Common::kTraceDebug, kFacility, "cookiesStr = %s", MaskCookies(cookies).c_str());
    auto redirect = std::make_unique<SimpleResponse>(307);
    redirect->GetHeaders().Set("Set-Cookie",
                               FormatSetCookie(kBackendSessionCookie, userName, owner_.manager_->UsesSecureCookies()));
    redirect->GetHeaders().Set("Location", location);
    response_ = std::move(redirect);
    tracer.Trace(Common::kTraceDebug, kFacility, "MakeTemporaryRedirect.");
    handler_.OnComplete(Common::NoError);
    tracer.Trace(Common::kTraceDebug, kFacility, "Sticky cookie is attached.");
  }

  void HandOff(const std::shared_ptr<Session>& session, const std::shared_ptr<ArchiveServer::Tracer>& tracer) {
    const int kind = Statistics::IsJsonPath(request_->GetUri().GetPath().Path) ? Statistics::kTrafficOther
                                                                               : Statistics::kTrafficBinary;
    Statistics::Snapshot* statistics = session->GetStatistics();
    std::shared_ptr<Async::ActionHandler> counting =
        CreateStatisticsActionHandler(response_, handler_, statistics, kind);
    // Archive access tokens handed out to a request of a login belong to that
    // login: its logout revokes them.
    std::function<void()> answered;
    if (!login_.empty()) answered = [this, session] { BindArchiveAccessTokens(session); };
    auto tracker = std::make_shared<RequestHandlerTracker>(tracer, counting, shared_from_this(), std::move(answered));
    std::unique_ptr<Request> request = CreateStatisticsRequest(std::move(request_), statistics, kind);
    std::shared_ptr<Async::Job> job;
    {
      // This job ends once the request is passed on: its thread goes on with
      // the request's work rather than waking another for it.
      const Platform::WorkerPool::HandingOn handingOn;
      job = owner_.Handle(std::move(request), session, tracer, response_, *tracker);
    }
    job = BindLifetime(BindLifetime(std::move(job), std::move(tracker)), std::move(counting));
    Common::MutexLock lock(mutex_);
    subJob_ = std::move(job);
  }

  // Runs when the work has answered, before the engine is told.
  void BindArchiveAccessTokens(const std::shared_ptr<Session>& session) {
    if (!response_) return;
    for (const std::string& token : GetSetCookieValues(response_->GetHeaders(), kArchiveAccessTokenCookie)) {
      owner_.manager_->BindArchiveAccessToken(login_, session, token);
    }
  }

  SessionRequestHandler& owner_;
  // The login cookie that opened the session; empty for a bearer token.
  std::string login_;
  // Why the "Authorization" header opened no session (empty: none came);
  // logged when no cookie opens one either. Execute's thread only.
  std::string refusal_;
  std::unique_ptr<Request> request_;
  std::unique_ptr<Response>& response_;
  Async::ActionHandler& handler_;
  Common::Mutex mutex_;
  std::shared_ptr<Async::Job> subJob_ GUARDED_BY(mutex_);
};

SessionRequestHandler::SessionRequestHandler(std::shared_ptr<SessionManager> manager, std::string name,
                                             ArchiveServer::RequestExecution execution)
    : manager_(std::move(manager)), name_(std::move(name)), execution_(std::move(execution)) {}

std::shared_ptr<Async::Job> SessionRequestHandler::Handle(std::unique_ptr<Request> request,
                                                          std::unique_ptr<Response>& response,
                                                          Async::ActionHandler& handler) {
  try {
    auto job = std::make_shared<Job>(*this, FetchRequest(*request), response, handler);
    request.reset();
    job->Start();
    return job;
  } catch (const Common::Error& error) {
    // No thread for the job.
    response = MakeInternalErrorResponse(error);
    handler.OnComplete(error);
  }
  return nullptr;
}

std::shared_ptr<Async::Job> SessionSyncRequestHandler::Handle(std::unique_ptr<Request> request,
                                                              const std::shared_ptr<Session>& session,
                                                              const std::shared_ptr<ArchiveServer::Tracer>& tracer,
                                                              std::unique_ptr<Response>& response,
                                                              Async::ActionHandler& handler) {
  const QueuedRequest queued = PrepareQueuedRequest(*this, std::move(request), *session);
  return ArchiveServer::ScheduleSyncRequestProcessing(
      *queued.queue, queued.size, response, handler,
      [this, request = queued.request, session, tracer] { return Handle(*request, *session, *tracer); },
      GetExecution());
}

std::shared_ptr<Async::Job> ArchiveSyncRequestHandler::Handle(std::unique_ptr<Request> request,
                                                              const std::shared_ptr<Session>& session,
                                                              const std::shared_ptr<ArchiveServer::Tracer>& tracer,
                                                              std::unique_ptr<Response>& response,
                                                              Async::ActionHandler& handler) {
  const QueuedRequest queued = PrepareQueuedRequest(*this, std::move(request), *session);
  return ArchiveServer::ScheduleSyncRequestProcessing(
      *queued.queue, queued.size, response, handler,
      [this, request = queued.request, session, archiveId = queued.archiveId, tracer] {
        return Handle(*request, *session, archiveId, *tracer);
      },
      GetExecution());
}

std::shared_ptr<Async::Job> ArchiveRequestHandler::Handle(std::unique_ptr<Request> request,
                                                          const std::shared_ptr<Session>& session,
                                                          const std::shared_ptr<ArchiveServer::Tracer>& tracer,
                                                          std::unique_ptr<Response>& response,
                                                          Async::ActionHandler& handler) {
  const QueuedRequest queued = PrepareQueuedRequest(*this, std::move(request), *session);
  return ArchiveServer::ScheduleRequestProcessing(
      *queued.queue, queued.size, response, handler,
      [this, request = queued.request, session, archiveId = queued.archiveId, tracer](std::unique_ptr<Response>& slot,
                                                                                      Async::ActionHandler& done) {
        return Handle(request, session, archiveId, tracer, slot, done);
      },
      GetExecution());
}

}  // namespace Http::Mobile
