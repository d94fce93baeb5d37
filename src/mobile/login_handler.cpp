/*
 * Answers login and logout requests. A login is copied out of its request and run as a job on a
 * thread of its own pool: the body is parsed, a non-empty "jwt" selects the token login and
 * anything else the password login, and the account service has to accept credentials that no
 * session vouches for. Then a session is found or opened and its login id goes out as a cookie
 * with status 204. Logout needs no waiting and is answered within the call. Both handlers share a
 * SessionManager, which keeps the sessions and logins.
 */
#include "mobile/login_handler.h"

#include <json/value.h>

#include <cstdint>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/text_checks.h"
#include "common/utf8.h"
#include "concurrency/synchronous_action.h"
#include "http/bearer_token.h"
#include "http/cookies.h"
#include "http/error_response.h"
#include "http/fetch_request.h"
#include "http/json_response.h"
#include "http/request_tracer.h"
#include "http/request_utils.h"
#include "http/session_request_handler.h"
#include "mobile/archive_handler_utils.h"
#include "mobile/login_session_manager_utils.h"
#include "net/ssl_utils.h"
#include "platform/thread_pool/worker_pool.h"

namespace Http {
namespace {

constexpr int kFacility = 0x2A0;

using Mobile::kBackendSessionCookie;
using Mobile::kSessionIdCookie;

// One text for wrong types, names and passwords alike, so it does not tell which check failed.
constexpr char kInvalidCredentials[] = "Failed to open session. Invalid credentials.";

// The location is handed in so that the error points at the check that failed. Being noreturn, it
// lets ReadText and ReadAccountType end without a return value.
[[noreturn]] void ThrowInvalidCredentials(const char* text, const Common::ErrorLocation& location) {
  Common::ThrowError(Common::Error(kErrorInvalidCredentials, text, location));
}

// A text member of a request object; absent and null read as empty, true and
// false as their names. Any other type fails the login.
std::string ReadText(const Json::Value& object, const char* name) {
  // The body may be JSON null, which has no members; its texts then all read as empty.
  if (!object.isObject()) return {};
  const Json::Value& member = object[name];
  if (member.isNull()) return {};
  if (member.isString()) return member.asString();
  if (member.isBool()) return member.asBool() ? "true" : "false";
  ThrowInvalidCredentials(kInvalidCredentials, ERROR_LOCATION);
}

// A user name of the request in UTF-16. A NUL would not survive every
// conversion, so that another name than the one sent could be checked: it is
// refused here.
Common::UString ReadUserName(const std::string& text) {
  if (text.find('\0') != std::string::npos) ThrowInvalidCredentials(kInvalidCredentials, ERROR_LOCATION);
  return Common::ConvertFromUtf8(text);
}

// Compares in 64 bits before narrowing: 4294967297 cut down to 32 bits would pass as 1.
std::int32_t CheckAccountType(std::uint64_t type) {
  if (type != kConsumerAccountType && type != kBusinessAccountType) {
    ThrowInvalidCredentials("Wrong account type", ERROR_LOCATION);
  }
  return static_cast<std::int32_t>(type);
}

// The password login's "accountType": 1 or 2 as a number or decimal text, or
// the names "consumer", "business", "enterprise" (exact spelling).
std::int32_t ReadAccountType(const Json::Value& body) {
  // A null body has no account type, and neither has an object without the member; both end at the
  // throw below.
  const Json::Value& value = body.isObject() ? body["accountType"] : Json::Value::nullSingleton();
  if (value.type() == Json::uintValue) return CheckAccountType(value.asUInt64());
  // A negative number cannot be read as unsigned, so it is replaced by 0, which is no account type
  // and is refused.
  if (value.type() == Json::intValue) return CheckAccountType(value.asInt64() < 0 ? 0 : value.asUInt64());
  if (value.isString()) {
    const std::string text = value.asString();
    std::uint64_t number = 0;
    // Decimal text that fits 32 bits is decided here, so "3" throws inside the check. Larger
    // numbers fall through, match none of the names and are refused at the end.
    if (AppBackup::TryParseDecimal(text, number) && number <= 0xFFFFFFFFu) return CheckAccountType(number);
    if (text == "business" || text == "enterprise") return kBusinessAccountType;
    if (text == "consumer") return kConsumerAccountType;
  }
  ThrowInvalidCredentials("Wrong account type", ERROR_LOCATION);
}

// Serves the traces only; the numeric type is what the session manager receives.
const char* AccountTypeName(std::int32_t type) { return type == kBusinessAccountType ? "Business" : "Consumer"; }

// The credentials of one login attempt, as the account service sees them.
class AttemptCredentials final : public ArchiveServer::CredentialsProvider {
 public:
  AttemptCredentials(Backup::Online::Credentials account, Common::UString localPath)
      : account_(std::move(account)), localPath_(std::move(localPath)) {}
  Backup::Online::Credentials GetAccountCredentials() override { return account_; }
  Common::UString GetLocalPath() override { return localPath_; }

 private:
  // Fixed for the whole attempt, so the provider gets the same credentials however often it asks.
  const Backup::Online::Credentials account_;
  const Common::UString localPath_;
};

struct Cookie {
  std::string name;
  std::string value;
};

// One login, from the copied request to the answer; owned by its job.
class Login {
 public:
  Login(std::shared_ptr<SessionManager> manager, LoginSettings settings, std::unique_ptr<Request> request,
        std::unique_ptr<Response>& response)
      : manager_(std::move(manager)),
        settings_(std::move(settings)),
        request_(std::move(request)),
        response_(response) {}

  // Sets the answer; the job completes the request.
  void Run() {
    const auto number = reinterpret_cast<std::uintptr_t>(request_->GetContext());
    // Set before anything else, as the validation already traces its errors. It is shared because
    // the providers and the session manager receive it too.
    tracer_ = std::shared_ptr<ArchiveServer::Tracer>(CreateRequestTracer(number, "LoginHandler", ""));
    Json::Value body;
    // The 400 answer has been set by then.
    if (!ValidateRequestJson(body)) return;
    try {
      const std::string token = ReadText(body, "jwt");
      // Both ways throw on refusal and otherwise return the cookies to set; an empty list is still
      // a success.
      std::vector<Cookie> cookies = token.empty() ? TryGetSessionFromJson(body) : TryGetSessionFromJwt(body, token);
      // Built aside and assigned last, so that a failure while the cookies are formatted leaves no
      // half-made answer.
      auto answer = std::make_unique<SimpleResponse>(204);
      for (const Cookie& cookie : cookies) {
        answer->GetHeaders().Append("Set-Cookie", FormatSetCookie(cookie.name, cookie.value, settings_.secureCookies));
      }
      response_ = std::move(answer);
    } catch (const Common::Error& error) {
      // Keeps the error's own code; other exceptions are wrapped as kErrorOpenSession below.
      Fail(error);
    } catch (const std::exception& error) {
      Fail(Common::Error(kErrorOpenSession, error.what(), ERROR_LOCATION));
    }
  }

 private:
  void Fail(const Common::Error& error) {
    tracer_->TraceError(Common::kTraceError, error, nullptr);
    response_ = MakeInternalErrorResponse(error);
  }

  // False after answering 400.
  bool ValidateRequestJson(Json::Value& body) {
    Common::Error error;
    if (!ParseJsonBody(*request_, body)) {
      error = Common::Error(kErrorInvalidBody, "Invalid JSON.", ERROR_LOCATION);
    } else if (!body.isObject() && !body.isNull()) {
      error = Common::Error(kErrorEmptyBody, "Empty JSON.", ERROR_LOCATION);
    } else {
      return true;
    }
    tracer_->TraceError(Common::kTraceError, error, nullptr);
    response_ = MakeErrorResponse(400, error);
    return false;
  }

  // The account service's word on credentials that no session holds yet,
  // through a provider made for this attempt alone: a refusal throws and
  // leaves every session as it was.
  void ProveCredentials(const Credentials& credentials, const Common::UString& localPath, std::int32_t accountType) {
    // With no account service configured the login fails, rather than opening a session on
    // unchecked credentials.
    if (!settings_.accessData) {
      Common::ThrowError(
          Common::Error(kErrorOpenSession, "No account service checks the credentials.", ERROR_LOCATION));
    }
    auto attempt = std::make_shared<AttemptCredentials>(MakeAccountCredentials(credentials), localPath);
    const std::shared_ptr<ArchiveServer::AccessDataProvider> provider = settings_.accessData(attempt, accountType);
    if (!provider) {
      Common::ThrowError(
          Common::Error(kErrorOpenSession, "No account service checks the credentials.", ERROR_LOCATION));
    }
    Refresh(*provider);
  }

  // The account service's answer is waited for outside the worker pool's
  // bound, so that slow answers cannot hold back the other requests.
  void Refresh(ArchiveServer::AccessDataProvider& provider) {
    // Applies until the end of the scope, so it covers just the wait for the provider.
    const Platform::WorkerPool::Blocking blocking;
    provider.Refresh(tracer_);
  }

  // A session this login found rather than opened fetches its access data
  // anew.
  void RefreshFound(Session& session) {
    // A session may have no provider, in which case there is nothing to fetch.
    if (const auto provider = session.GetAccessDataProvider()) Refresh(*provider);
  }

  std::vector<Cookie> TryGetSessionFromJwt(const Json::Value& body, const std::string& token) {
    // The traces get this stripped form; the full token goes to the verification and into the
    // credentials.
    const std::string stripped = StripTokenSignature(token);
    tracer_->Trace(Common::kTraceInformation, kFacility, "Login with token %s", stripped.c_str());
    // Has to precede every use of the claims: the user, the tenant and perhaps the account type
    // are taken from them.
    const std::unique_ptr<Network::JWT::Token> claims = VerifyBearerToken(token, manager_->GetJwtKey());
    tracer_->Trace(Common::kTraceInformation, kFacility, "Payload decoded successfully.");

    Common::UString userName;
    // Left unset because both branches below assign it.
    std::int32_t accountType;
    Common::UString storageAccountId;
    // The body is surely an object here, since a token was read from it.
    if (body.isMember("user")) {
      const Json::Value& user = body["user"];
      if (!user.isObject()) ThrowInvalidCredentials(kInvalidCredentials, ERROR_LOCATION);
      userName = ReadUserName(ReadText(user, "uid"));
      // The request may repeat the user of the token, in any case, but cannot name another one.
      if (ToLower(userName) != ToLower(claims->uid)) ThrowInvalidCredentials(kInvalidCredentials, ERROR_LOCATION);
      // Read as text, so a number such as 1 is refused here although the password login accepts
      // it.
      accountType = GetAccountType(ReadText(user, "accountType"));
      // A business account names its storage account in the request; for a consumer the user name
      // takes its place. When the user comes from the claims, it stays empty.
      storageAccountId =
          accountType == kBusinessAccountType ? Common::ConvertFromUtf8(ReadText(user, "storageAccountId")) : userName;
    } else {
      tracer_->Trace(Common::kTraceInformation, kFacility, "userID taken from payload");
      userName = claims->uid;
      accountType = GetAccountType(*claims);
    }
    // The token stands where a password login has its password.
    const Credentials credentials(userName, token, storageAccountId);
    CheckUserName(credentials.userName);
    const std::string name = Common::ConvertToUtf8(credentials.userName);
    tracer_->Trace(Common::kTraceInformation, kFacility,
                   "TryGetSessionFromJwt: Creds retrieved. Username: '%s'. StorageAccountId: '%s'. AccountType: '%s'",
                   name.c_str(), Common::ConvertToUtf8(credentials.storageAccountId).c_str(),
                   AccountTypeName(accountType));

    // Done before the search, so that an existing session is not handed to a caller whose
    // credentials were refused.
    ProveCredentials(credentials, claims->tenantId, accountType);
    std::shared_ptr<Session> session = manager_->FindSessionForCredentials(credentials, accountType);
    const bool reused = session != nullptr;
    if (reused) {
      // The session has a provider of its own, apart from the one used for the proof, and that one
      // needs fresh data as well.
      RefreshFound(*session);
    } else {
      session = manager_->OpenSession(credentials, claims->tenantId, accountType, tracer_);
    }
    // Every token login is a login of its own, with a new cookie.
    const std::string login = manager_->OpenLogin(session);
    tracer_->Trace(Common::kTraceInformation, kFacility, "%s session %s from token %s.", reused ? "Reused" : "New",
                   MaskSecret(login).c_str(), stripped.c_str());
    std::vector<Cookie> cookies = {{kSessionIdCookie, login}};
    // The second cookie carries the user name and is left out when the name is empty.
    if (!name.empty()) cookies.push_back({kBackendSessionCookie, name});
    return cookies;
  }

  std::vector<Cookie> TryGetSessionFromJson(const Json::Value& body) {
    Credentials credentials;
    credentials.password = Common::ConvertFromUtf8(ReadText(body, "password"));
    // Lower case from the start, so "Ann" and "ann" compare equal to the name held by a session
    // opened this way.
    credentials.userName = ToLower(ReadUserName(ReadText(body, "username")));
    const std::int32_t accountType = ReadAccountType(body);
    const std::string name = Common::ConvertToUtf8(credentials.userName);
    tracer_->Trace(Common::kTraceInformation, kFacility, "Login with username/password, username=%s. accountType=%d",
                   name.c_str(), accountType);
    CheckUserName(credentials.userName);

    // The session is looked up by the request's cookie, not by its credentials as in the token
    // login.
    std::string login = Mobile::GetSessionIdCookie(request_->GetHeaders());
    std::shared_ptr<Session> session = manager_->GetSessionById(login);
    const bool reused = session != nullptr;
    if (reused) {
      const Credentials held = session->GetCredentials();
      // A cookie alone is not enough: name and password must equal those the session holds. A
      // mismatch fails the login and leaves the session open.
      if (held.userName != credentials.userName || held.password != credentials.password) {
        ThrowInvalidCredentials(kInvalidCredentials, ERROR_LOCATION);
      }
      RefreshFound(*session);
    } else {
      // The order matters: a refusal throws before any session or login exists.
      ProveCredentials(credentials, Common::UString(), accountType);
      session = manager_->OpenSession(credentials, Common::UString(), accountType, tracer_);
      login = manager_->OpenLogin(session);
    }
    tracer_->Trace(Common::kTraceInformation, kFacility, "%s session %s for username %s.", reused ? "Reused" : "New",
                   MaskSecret(login).c_str(), name.c_str());
    // The cookie the request came with stays the login.
    if (reused) return {};
    return {{kSessionIdCookie, login}};
  }

  std::shared_ptr<SessionManager> manager_;
  const LoginSettings settings_;
  std::unique_ptr<Request> request_;
  // Refers to the caller's variable, which therefore has to exist until the job has run.
  std::unique_ptr<Response>& response_;
  std::shared_ptr<ArchiveServer::Tracer> tracer_;
};

class LoginHandler final : public Server::RequestHandler {
 public:
  LoginHandler(std::shared_ptr<SessionManager> manager, LoginSettings settings)
      : manager_(std::move(manager)), settings_(std::move(settings)) {}

  std::shared_ptr<Async::Job> Handle(std::unique_ptr<Request> request, std::unique_ptr<Response>& response,
                                     Async::ActionHandler& handler) override {
    // The login works on a copy, so the original request can be released before the job starts.
    auto login = std::make_shared<Login>(manager_, settings_, Mobile::FetchRequest(*request), response);
    request.reset();
    // The job completes the request once it returns: everything the login
    // holds goes first, and so does the pool thread's TLS state.
    auto job = std::make_unique<ArchiveServer::FunctionalSynchronousJob>([login = std::move(login)]() mutable {
      login->Run();
      login.reset();
      Network::ReleaseThreadSslState();
    });
    threads_->Run(std::move(job), handler);
    // No job is handed back; the end of the login is reported through the handler.
    return nullptr;
  }

 private:
  const std::shared_ptr<SessionManager> manager_;
  const LoginSettings settings_;
  const std::shared_ptr<ArchiveServer::Async::SynchronousActionThreads> threads_ =
      ArchiveServer::Async::SynchronousActionThreads::Default();
};

// Ends the login of the request's session cookie, which then opens nothing;
// the session and the user's other logins stay. Always answers 204.
class LogoutHandler final : public Server::RequestHandler {
 public:
  explicit LogoutHandler(std::shared_ptr<SessionManager> manager) : manager_(std::move(manager)) {}

  std::shared_ptr<Async::Job> Handle(std::unique_ptr<Request> request, std::unique_ptr<Response>& response,
                                     Async::ActionHandler& handler) override {
    const std::string login = Mobile::GetSessionIdCookie(request->GetHeaders());
    // Without a cookie there is no login to close, and the answer is the same.
    if (!login.empty()) {
      const auto number = reinterpret_cast<std::uintptr_t>(request->GetContext());
      CreateRequestTracer(number, "LogoutHandler", login)->Trace(Common::kTraceInformation, kFacility, "Logout.");
      manager_->CloseLogin(login);
    }
    response = std::make_unique<SimpleResponse>(204);
    // Called on the caller's thread, after the response is set, since the request counts as
    // complete from here on.
    handler.OnComplete(Common::NoError);
    return nullptr;
  }

 private:
  const std::shared_ptr<SessionManager> manager_;
};

}  // namespace

std::unique_ptr<Server::RequestHandler> CreateLoginHandler(std::shared_ptr<SessionManager> manager,
                                                           LoginSettings settings) {
  return std::make_unique<LoginHandler>(std::move(manager), std::move(settings));
}

// Logins are closed on this manager, so it has to be the one that opened them for the login
// handler.
std::unique_ptr<Server::RequestHandler> CreateLogoutHandler(std::shared_ptr<SessionManager> manager) {
  return std::make_unique<LogoutHandler>(std::move(manager));
}

}  // namespace Http
