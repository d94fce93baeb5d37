/*
 * Hands out one login session for each pair of user name and account type and ends it when it has
 * been idle too long. A name is turned into an id, the id finds a core session, and the
 * SessionObject stored there holds the login session; a cookie takes a detour through logins_ to
 * reach the same id. The core sessions decide how long a session lives, while table_ mirrors the
 * open ones so that housekeeping can walk them. When a core session closes, its SessionObject
 * calls back into Forget and then shuts the login session down. A background thread runs from the
 * constructor until the destructor has joined it.
 */
#include "mobile/login_session_manager.h"

#include <json/value.h>

#include <array>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "archive/location_factory_facade.h"
#include "common/date_time.h"
#include "common/error.h"
#include "common/guid.h"
#include "common/mutex.h"
#include "common/thread.h"
#include "common/trace.h"
#include "common/utf8.h"
#include "concurrency/event_loop.h"
#include "config/registry_helpers.h"
#include "config/registry_hives.h"
#include "http/archive_logging_writer.h"
#include "http/error_response.h"
#include "http/json_text.h"
#include "http/request_utils.h"
#include "http/statistics.h"
#include "http/trace.h"
#include "mobile/archive_password_storage.h"
#include "mobile/login_table.h"
#include "mobile/login_session_manager_utils.h"
#include "platform/thread_safety.h"

namespace Http {
namespace {

// Storing and reading back must use this same name, else OpenSession would not find the object it
// has just put.
constexpr char kSessionObjectName[] = "Http::Session";
constexpr int kWriterDebug = 0;
constexpr int kThreadPriorityNormal = 2;

using ArchiveServer::Logging::SimpleMessage;
using SessionKey = std::array<std::uint8_t, 16>;

class SessionManagerImpl;

// What a core session keeps for a login session. Closing it (when the core
// session goes) takes the session out of the manager's table and shuts it
// down.
class SessionObject final : public Core::Sessions::SessionObject {
 public:
  SessionObject(const Common::Guid& id, std::shared_ptr<SessionImpl> session, SessionManagerImpl& manager)
      : id_(id), session_(std::move(session)), manager_(manager) {
    RegisterCast(this);
  }
  void Close() override;
  const std::shared_ptr<SessionImpl>& GetSession() const { return session_; }

 private:
  // Kept here so that Close can find the table entry under the same key it was filed with.
  const Common::Guid id_;
  // The owning reference. The manager's table has only a raw pointer to this session, so the entry
  // must go before this reference does.
  const std::shared_ptr<SessionImpl> session_;
  // A plain reference is enough because the core sessions are a member of the manager, destroyed
  // before the table and the lock that Forget needs.
  SessionManagerImpl& manager_;
};

// The arguments are taken by value, so the message type is built from plain value types and not
// from references to a caller's temporaries.
template <typename... Args>
void WriteDebug(ArchiveServer::Logging::Writer& writer, const char* format, Args... args) {
  writer.Write(kWriterDebug, std::make_shared<SimpleMessage<Args...>>(format, std::move(args)...));
}

// Three locks split the state: mutex_ guards the table and the storing of session objects,
// idsMutex_ the memo of ids, stopMutex_ the stop flag. No method here takes one of them inside
// another.
class SessionManagerImpl final : public SessionManager {
 public:
  // Members are built in declaration order, not in the order of this list. So locations_ reads the
  // members schemes_ and localPath_, whose settings have been moved from by then, and loop_ exists
  // before the password and download managers get it. The downloadSessions function is called
  // unconditionally and must be set; a null download scheme is passed on as JSON null.
  SessionManagerImpl(SessionManagerSettings settings, SessionManagerTuning tuning)
      : schemes_(std::move(settings.schemes)),
        tuning_(std::move(tuning)),
        logins_(tuning_.loginsPerSession),
        core_(tuning_.idleSeconds, tuning_.idleClock),
        sole_(GenerateGuidString()),
        writer_(std::make_shared<ArchiveServer::Logging::CommonEventWriter>()->CreateChild(
            std::make_shared<SimpleMessage<>>("SessionManager"))),
        localPath_(std::move(settings.localPath)),
        jwtKey_(settings.jwtKey.empty() ? ReadRegistryJwtKey() : std::move(settings.jwtKey)),
        locations_(
            std::make_shared<ArchiveServer::LocationFactoryFacade>(settings.locationFactory, schemes_, localPath_)),
        loop_(std::make_shared<EventLoop>()),
        passwords_(CreateArchivePasswordManager(loop_)),
        downloads_(settings.downloadSessions(
            loop_, settings.downloadScheme ? *settings.downloadScheme : Json::Value::nullSingleton())),
        accessData_(std::move(settings.accessData)),
        secureCookies_(settings.secureCookies) {
    // Started in the body, when the members are all built, because the new thread uses them
    // through this pointer at once.
    housekeeping_ = Common::CreateThread(&SessionManagerImpl::HousekeepingMain, this, kThreadPriorityNormal);
    WriteDebug(*writer_, "Created.");
  }

  ~SessionManagerImpl() override {
    WriteDebug(*writer_, "Destroying...");
    {
      // The flag changes under the lock the waiting thread checks it with, so the signal cannot
      // fall between its check and its wait and cost a whole tick.
      Platform::MutexLock lock(stopMutex_);
      stop_ = true;
    }
    stopSignal_.SignalAll();
    // After the join no sweep can touch the table or the logins while the members are taken down.
    // A sweep already under way is finished first.
    housekeeping_->Wait();
    // The download sessions hold read archivers of the login sessions: they
    // go before the core closes the login sessions (members below), so that
    // a login session ends holding the last references to its archives.
    if (downloads_) downloads_->CloseAll();
    WriteDebug(*writer_, "Destroyed.");
  }

  std::shared_ptr<Session> OpenSession(const Credentials& credentials, const Common::UString& localPath,
                                       int accountType, const std::shared_ptr<ArchiveServer::Tracer>& tracer) override {
    // Throws for a name that cannot be used, before an id is remembered or a core session is
    // opened for it.
    CheckUserName(credentials.userName);
    const Common::Guid id = SessionIdOf(credentials.userName, accountType);
    WriteDebug(*writer_, "Opening session {} for user '{}' and account type {}...",
               MaskSecret(Common::GuidToString(id)), Common::ConvertToUtf8(credentials.userName), accountType);
    const std::shared_ptr<Core::Sessions::Session> core = core_.Open(ERROR_LOCATION_AT("OpenSession", __LINE__), id);
    if (!core) ThrowOpenFailure("The session manager is shutting down.");

    std::shared_ptr<SessionImpl> session;
    {
      // Held from the check to the table entry: two first logins of one user cannot both find
      // nothing stored and go on with different sessions.
      Common::MutexLock lock(mutex_);
      std::shared_ptr<Core::Sessions::SessionObject> stored = core->GetObject(kSessionObjectName);
      if (!stored) {
        WriteDebug(*writer_, "Creating session object...");
        std::shared_ptr<SessionImpl> created =
            tuning_.createSession(MakeParameters(id, credentials, localPath, accountType, tracer));
        // A refused object is closed and its new session shut down; the
        // one stored already is used.
        Common::IgnoreError(
            core->PutObject(kSessionObjectName, std::make_unique<SessionObject>(id, std::move(created), *this)));
        // The object is read back instead of using the one just made, so that the caller gets
        // whichever object the core session really keeps.
        stored = core->GetObject(kSessionObjectName);
      }
      SessionObject* object = stored ? Common::DynamicCast<SessionObject>(*stored) : nullptr;
      if (!object) ThrowOpenFailure("The session object cannot be read back.");
      session = object->GetSession();
      // Written on reuse too, with the same pointer. If an expired session A has not yet reached
      // Forget when B is opened under the same id, the entry now names B, and Forget for A leaves
      // it alone.
      table_[id.bytes] = session.get();
    }
    // A reused session takes over the newest login's credentials. The local path and tracer of a
    // later call have no effect, as they are only used when the session is created.
    session->SetCredentials(credentials);
    session->SetAccountType(accountType);
    return session;
  }

  // Never creates a session. The empty credentials are ignored because refresh is false.
  std::shared_ptr<Session> FindSession(const Common::UString& userName, int accountType) override {
    return GetSession(SessionIdOf(userName, accountType), Credentials(), false);
  }

  // A login's cookie opens the session only while that very session object
  // lives: a cookie of a session that was closed opens nothing, also not a
  // new session of the same user.
  std::shared_ptr<Session> GetSessionById(const std::string& cookie) override {
    Common::Guid key;
    std::weak_ptr<SessionImpl> issued;
    // An unknown or malformed cookie ends here. A hit counts as a use at the time passed in, which
    // postpones the login's expiry.
    if (!logins_.Find(cookie, Now(), key, issued)) return nullptr;
    std::shared_ptr<Session> session = GetSession(key, Credentials(), false);
    // Compares objects, not ids: after a session was closed and the user came back, the key is the
    // same but the stored object is another one.
    if (session && session == issued.lock()) return session;
    // This login can no longer match, so it is removed now rather than at a later sweep.
    CloseLogin(cookie);
    return nullptr;
  }

  std::string OpenLogin(const std::shared_ptr<Session>& session) override {
    // Null, or a session of another implementation, gives null here and is refused below.
    const std::shared_ptr<SessionImpl> own = std::dynamic_pointer_cast<SessionImpl>(session);
    Common::Guid key;
    // The table must hold this very object under its id. A session that has been closed, or that
    // belongs to another manager, fails this test.
    if (!own || !Common::StringToGuid(key, own->GetId().c_str()) || !IsOpen(key, own.get())) {
      ThrowOpenFailure("The session is not open in this manager.");
    }
    // Collects the logins pushed out by the limit per session, so that their tokens are revoked as
    // if they had been closed.
    std::vector<LoginTable::Ended> ended;
    std::string cookie = logins_.Open(key, own, Now(), ended);
    Revoke(ended);
    return cookie;
  }

  void CloseLogin(const std::string& cookie) override {
    LoginTable::Ended ended;
    // Close reports false when no such login exists, so closing a cookie twice revokes its tokens
    // once.
    if (logins_.Close(cookie, ended)) Revoke({ended});
  }

  // A token handed out while its login was being closed is revoked at once.
  void BindArchiveAccessToken(const std::string& cookie, const std::shared_ptr<Session>& session,
                              const std::string& token) override {
    // BindToken fails when the login is gone. No later CloseLogin would find the token then, so it
    // goes straight to the session.
    if (token.empty() || logins_.BindToken(cookie, token)) return;
    if (const auto own = std::dynamic_pointer_cast<SessionImpl>(session)) own->RevokeArchiveAccess({token});
  }

  std::shared_ptr<Session> FindSessionForCredentials(const Credentials& credentials, int accountType) override {
    return GetSession(SessionIdOf(credentials.userName, accountType), credentials, true);
  }

  Statistics::History& GetStatistics() override { return statistics_; }

  bool IsLocalStorage() override { return !localPath_.empty(); }
  bool UsesSecureCookies() override { return secureCookies_; }

  // The key never changes while the process lives: it is made once, on the
  // first request that needs it (a failure is thrown and tried again later).
  Network::JWT::Key GetJwtKey() override {
    if (jwtKey_.empty()) return nullptr;
    // Concurrent first callers wait here for the one that loads. Completion of call_once also
    // makes the member visible to them, so the read below needs no lock.
    std::call_once(jwtKeyLoaded_, [this] {
      loadedJwtKey_ = Network::JWT::LoadKeyFromMemory(jwtKey_.data(), static_cast<std::int32_t>(jwtKey_.size()),
                                                      Network::JWT::HmacSecret);
    });
    return loadedJwtKey_;
  }

  // The object's Close: only the entry of this very session goes (a refused
  // duplicate must not drop the session stored under the same id).
  void Forget(const Common::Guid& id, const SessionImpl* session) {
    // The logins go first, so that cookies stop finding the session before its table entry
    // disappears.
    logins_.Forget(session);
    Common::MutexLock lock(mutex_);
    const auto found = table_.find(id.bytes);
    if (found != table_.end() && found->second == session) table_.erase(found);
  }

 private:
  // MakeSessionId is a deliberately slow digest, and every request with
  // credentials needs it: a user's id never changes while the process
  // lives, so it is worked out once (and the memo is bounded).
  Common::Guid SessionIdOf(const Common::UString& userName, int accountType) EXCLUDES(idsMutex_) {
    std::pair<Common::UString, int> key(userName, accountType);
    {
      // Released before the digest is computed, so that a slow first lookup does not hold up other
      // users. Two threads may then work out the same id; both get equal values, and emplace keeps
      // the first.
      Common::MutexLock lock(idsMutex_);
      const auto found = ids_.find(key);
      if (found != ids_.end()) return found->second;
    }
    const Common::Guid id = MakeSessionId(sole_, userName, accountType);
    Common::MutexLock lock(idsMutex_);
    // Checked before inserting: at 4096 entries the memo is emptied and then holds just the new
    // one. Ids lost this way come out the same again, since sole_ does not change.
    if (ids_.size() >= kRememberedSessionIds) ids_.clear();
    ids_.emplace(std::move(key), id);
    return id;
  }

  // The idle clock's seconds.
  std::int64_t Now() const {
    // Must be the clock the core sessions were given, so that logins and sessions age alike. Whole
    // seconds: 12999 ms counts as 12.
    return tuning_.idleClock ? tuning_.idleClock() : static_cast<std::int64_t>(Common::GetMonotonicTimeMs() / 1000);
  }

  bool IsOpen(const Common::Guid& id, const SessionImpl* session) EXCLUDES(mutex_) {
    Common::MutexLock lock(mutex_);
    const auto found = table_.find(id.bytes);
    return found != table_.end() && found->second == session;
  }

  // Revokes the archive access tokens of logins that ended.
  static void Revoke(const std::vector<LoginTable::Ended>& ended) {
    for (const LoginTable::Ended& login : ended) {
      if (login.tokens.empty()) continue;
      // The login refers to its session weakly. If the session no longer exists, there is nothing
      // left to revoke from.
      if (const std::shared_ptr<SessionImpl> session = login.session.lock()) session->RevokeArchiveAccess(login.tokens);
    }
  }

  [[noreturn]] static void ThrowOpenFailure(const char* why) {
    Common::ThrowError(Common::Error(kErrorOpenSession, why, ERROR_LOCATION_AT("OpenSession", __LINE__)));
  }

  SessionParameters MakeParameters(const Common::Guid& id, const Credentials& credentials,
                                   const Common::UString& localPath, int accountType,
                                   const std::shared_ptr<ArchiveServer::Tracer>& tracer) REQUIRES(mutex_) {
    SessionParameters parameters;
    parameters.schemes = schemes_;
    parameters.sessionGuid = id;
    parameters.locationFactory = locations_;
    // Follows from the manager's own root; the path assigned below is the caller's and does not
    // decide the kind of storage.
    parameters.localStorage = !localPath_.empty();
    parameters.credentials = credentials;
    parameters.localPath = localPath;
    parameters.accountType = accountType;
    parameters.statistics = statistics_.GetCurrent();
    parameters.passwordManager = passwords_;
    parameters.downloadSessions = downloads_;
    parameters.parentWriter = std::make_shared<ArchiveServer::Logging::CommonEventWriter>();
    parameters.tracer = tracer;
    parameters.accessDataProviderFactory = accessData_;
    return parameters;
  }

  std::shared_ptr<Session> GetSession(const Common::Guid& id, const Credentials& credentials, bool refresh) {
    const std::shared_ptr<Core::Sessions::Session> core = core_.Get(ERROR_LOCATION_AT("GetSession", __LINE__), id);
    // Looking up does not open a core session, so an unknown or expired id ends here.
    if (!core) return nullptr;
    std::shared_ptr<Core::Sessions::SessionObject> stored;
    {
      // Waits for an OpenSession that is storing its object. A core session that has no object yet
      // is treated as no session.
      Common::MutexLock lock(mutex_);
      stored = core->GetObject(kSessionObjectName);
    }
    SessionObject* object = stored ? Common::DynamicCast<SessionObject>(*stored) : nullptr;
    if (!object) return nullptr;
    std::shared_ptr<SessionImpl> session = object->GetSession();
    if (refresh) session->SetCredentials(credentials);
    return session;
  }

  static std::int32_t HousekeepingMain(void* self) {
    static_cast<SessionManagerImpl*>(self)->RunHousekeeping();
    return 0;
  }

  // True when stopped; otherwise after one tick.
  bool WaitTick() {
    Platform::MutexLock lock(stopMutex_);
    // Fixed once per tick, so an early wake-up does not make the tick longer.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(tuning_.tickMs);
    return stopSignal_.WaitUntil(stopMutex_, deadline, [&]() REQUIRES(stopMutex_) { return stop_; });
  }

  void RunHousekeeping() {
    std::int64_t lastStatistics = GetSystemTimeMs();
    std::int64_t lastSweep = lastStatistics;
    while (!WaitTick()) {
      const std::int64_t now = GetSystemTimeMs();
      // Checked once per tick, so a period ends at the first tick after its length has passed. A
      // negative length makes it due at every tick.
      if (now - lastStatistics > tuning_.statisticsPeriodMs) {
        const std::string report = WriteCompactJson(statistics_.ClosePeriod());
        // Passed as an argument of "%s", so that a percent sign in the report is not read as a
        // format.
        Trace(Common::kTraceInformation, kServerFacility, 'S', 0, nullptr, "%s", report.c_str());
        lastStatistics = now;
      }
      if (now - lastSweep > tuning_.sweepPeriodMs) {
        {
          // The lock keeps the raw pointers valid: a closing session must pass Forget, which needs
          // this lock, before its object gives up the reference.
          Common::MutexLock lock(mutex_);
          for (const auto& [id, session] : table_) session->SweepIdleReadArchivers();
        }
        // With 100 idle seconds at time 1121 the limit is 1021, so a login last used at 1020 ends.
        // Runs outside the manager's lock, as revoking calls into sessions.
        Revoke(logins_.Expire(Now() - tuning_.idleSeconds));
        if (tuning_.releaseFreeMemory) tuning_.releaseFreeMemory();
        lastSweep = now;
      }
    }
  }

  // Declaration order is construction order; the core sessions go after
  // everything they may use but the table and its lock.
  const ArchiveServer::ArchiveSchemeMap schemes_;
  const SessionManagerTuning tuning_;
  Common::Mutex mutex_;
  // Does not own the sessions; Forget removes an entry while the closing object still holds its
  // session.
  std::map<SessionKey, SessionImpl*> table_ GUARDED_BY(mutex_);
  static constexpr std::size_t kRememberedSessionIds = 4096;
  Common::Mutex idsMutex_;
  std::map<std::pair<Common::UString, int>, Common::Guid> ids_ GUARDED_BY(idsMutex_);
  // Closing a core session forgets its logins: the table outlives them.
  LoginTable logins_;
  Core::SessionsImpl::SessionManager core_;
  // Made anew for each manager and mixed into the ids, so the same user gets a different id from
  // another manager.
  const std::string sole_;
  const std::shared_ptr<ArchiveServer::Logging::Writer> writer_;
  Statistics::History statistics_;
  Platform::Mutex stopMutex_;
  Platform::CondVar stopSignal_;
  bool stop_ GUARDED_BY(stopMutex_) = false;
  std::unique_ptr<Common::ThreadAccessor> housekeeping_;
  const Common::UString localPath_;
  const std::string jwtKey_;
  std::once_flag jwtKeyLoaded_;
  Network::JWT::Key loadedJwtKey_;  // set once, under jwtKeyLoaded_
  const std::shared_ptr<ArchiveServer::LocationFactoryFacade> locations_;
  const std::shared_ptr<EventLoop> loop_;
  const std::shared_ptr<ArchivePasswordManager> passwords_;
  // Null when the factory returns none, hence the check in the destructor.
  const std::shared_ptr<ArchiveServer::DownloadSessionsManager> downloads_;
  const AccessDataProviderFactory accessData_;
  const bool secureCookies_;
};

// Defined here because it needs the complete manager class. Forgetting comes first, so that
// housekeeping no longer finds the session when it is shut down.
void SessionObject::Close() {
  manager_.Forget(id_, session_.get());
  session_->Shutdown();
}

}  // namespace

std::unique_ptr<SessionManager> CreateSessionManager(SessionManagerSettings settings, SessionManagerTuning tuning) {
  return std::make_unique<SessionManagerImpl>(std::move(settings), std::move(tuning));
}

// Read once, when a manager is constructed without a key option; a later change in the registry is
// not noticed. The bytes are copied as they are, zero bytes included, and an empty result makes
// GetJwtKey return null.
std::string ReadRegistryJwtKey() {
  std::vector<std::uint8_t> bytes;
  const Common::Error read =
      Common::RegistryReadValue(Common::HKEY_LOCAL_MACHINE, u"Software\\Veltora\\Lumvarin\\Settings", u"JwtKey", bytes);
  if (read.IsFailure()) return {};
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace Http
