/*
 * Exercises the session manager through its public interface, with fake sessions that count what
 * is done to them. The fixture's Make installs a factory that records every fake, so a test can
 * still inspect a session after the manager has let it go. Time is steered through the tuning: no
 * idle time, a clock set by hand, short ticks or negative periods that make housekeeping due at
 * every tick. Effects of background threads are awaited with Eventually instead of being expected
 * at once.
 */
#include "mobile/login_session_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/guid.h"
#include "common/utf8.h"
#include "config/registry_helpers.h"
#include "config/registry_hives.h"
#include "file/temp_dir_test_util.h"
#include "http/json_text.h"
#include "http/request_tracer.h"
#include "http/request_utils.h"
#include "http/statistics.h"
#include "mobile/login_session_manager_test_util.h"
#include "mobile/login_session_manager_utils.h"

namespace Http {
namespace {

using Testing::FakeSessionImpl;

// True once `done` holds, checked every few milliseconds for at most 20 s.
bool Eventually(const std::function<bool()>& done) {
  // The steady clock keeps the limit right when the system time is changed during a run.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    // The condition is tried again after the last sleep before the time is looked at, so a result
    // that arrives late in the wait still counts.
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Only name and password are set. The password plays no part in the session id, so calls with one
// name and different passwords lead to the same session.
Credentials PasswordCredentials(const std::u16string& user, const std::u16string& password) {
  Credentials credentials;
  credentials.userName = user;
  credentials.password = password;
  return credentials;
}

// A manager whose sessions are FakeSessionImpl, all of them kept for the test.
class HttpSessionManagerTest : public ::testing::Test {
 protected:
  std::unique_ptr<SessionManager> Make(SessionManagerSettings settings = SessionManagerSettings(),
                                       SessionManagerTuning tuning = SessionManagerTuning()) {
    // The manager's constructor calls this function in any case, and an empty std::function would
    // throw. Returning no download manager is allowed: the manager checks for null before closing
    // its sessions.
    if (!settings.downloadSessions)
      settings.downloadSessions = [](const std::shared_ptr<EventLoop>&, const Json::Value&) {
        return std::shared_ptr<ArchiveServer::DownloadSessionsManager>();
      };
    // Replaces whatever factory the caller's tuning had. It captures the fixture, which outlives
    // the managers because they are local to the test bodies.
    tuning.createSession = [this](const SessionParameters& parameters) {
      auto session = std::make_shared<FakeSessionImpl>(parameters);
      std::lock_guard<std::mutex> lock(mutex_);
      created_.push_back(session);
      return session;
    };
    return CreateSessionManager(std::move(settings), std::move(tuning));
  }

  // Returns a copy, so a test can index it without holding the lock while the manager adds more.
  std::vector<std::shared_ptr<FakeSessionImpl>> Created() {
    std::lock_guard<std::mutex> lock(mutex_);
    return created_;
  }

  std::shared_ptr<ArchiveServer::Tracer> tracer_{CreateRequestTracer(0, "HttpSessionManagerTest", "")};
  std::mutex mutex_;
  // These references keep the closed fakes alive. A later session can therefore not reuse an old
  // one's address, which makes comparing pointers meaningful.
  std::vector<std::shared_ptr<FakeSessionImpl>> created_;
};

std::string Lower(std::string text) {
  // std::tolower is undefined for negative values, which a plain char may have; hence the cast.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Session ids are keys inside the process; only logins (random cookie
// values) open a session from a cookie.
TEST_F(HttpSessionManagerTest, OneSessionPerUserAndAccountTypeOpenedByItsLoginsOnly) {
  // Opening the same pair twice gives one object, while another account type gives a second one:
  // three calls, two sessions.
  const auto manager = Make();
  const auto alice = manager->OpenSession(PasswordCredentials(u"alice", u"pw"), u"", kConsumerAccountType, tracer_);
  const auto again = manager->OpenSession(PasswordCredentials(u"alice", u"pw"), u"", kConsumerAccountType, tracer_);
  const auto business = manager->OpenSession(PasswordCredentials(u"alice", u"pw"), u"", kBusinessAccountType, tracer_);
  EXPECT_EQ(alice, again);
  EXPECT_NE(alice, business);
  EXPECT_NE(alice->GetId(), business->GetId());
  EXPECT_EQ(Created().size(), 2u);

  // Two logins of one session, as from two devices, and one of the other session. Each must get a
  // value of its own that differs from the session's id.
  const std::string phone = manager->OpenLogin(alice);
  const std::string tablet = manager->OpenLogin(alice);
  const std::string office = manager->OpenLogin(business);
  EXPECT_TRUE(Common::IsGuidString(phone.c_str()));
  EXPECT_NE(phone, tablet);
  EXPECT_NE(phone, alice->GetId());
  EXPECT_NE(tablet, alice->GetId());
  // Issued cookies are found in either letter case. Session ids are refused although they are
  // well-formed keys of open sessions, and so are malformed, empty and foreign values.
  const struct {
    std::string cookie;
    std::shared_ptr<Session> found;
  } lookups[] = {
      {phone, alice},
      {Lower(phone), alice},
      {tablet, alice},
      {office, business},
      {alice->GetId(), nullptr},
      {Lower(alice->GetId()), nullptr},
      {business->GetId(), nullptr},
      {"not a guid", nullptr},
      {"", nullptr},
      {Common::GuidToString(MakeSessionId("another run", u"alice", kConsumerAccountType)), nullptr},
  };
  // The cookie is printed on failure, as the loop would not show which row it was.
  for (const auto& lookup : lookups) EXPECT_EQ(manager->GetSessionById(lookup.cookie), lookup.found) << lookup.cookie;
  // Lookup by user tells the account types apart and returns null for a user who never logged in.
  EXPECT_EQ(manager->FindSession(u"alice", kBusinessAccountType), business);
  EXPECT_EQ(manager->FindSession(u"bob", kConsumerAccountType), nullptr);

  // A new manager (a new run) gives the same user another id, and the logins
  // of the first run open nothing there.
  const auto next = Make();
  const auto other = next->OpenSession(PasswordCredentials(u"alice", u"pw"), u"", kConsumerAccountType, tracer_);
  // The id depends on a value each manager generates for itself, so equal names give unequal ids.
  EXPECT_NE(other->GetId(), alice->GetId());
  EXPECT_EQ(next->GetSessionById(phone), nullptr);
  // A session of another manager gets no login here.
  EXPECT_THROW(next->OpenLogin(alice), Common::Error);
}

// Uses two logins of one session, to show that ending one leaves both the other login and the
// session in place.
TEST_F(HttpSessionManagerTest, ClosingALoginEndsItAndItsTokensOnly) {
  const auto manager = Make();
  const auto alice = manager->OpenSession(PasswordCredentials(u"alice", u"pw"), u"", kConsumerAccountType, tracer_);
  const std::string phone = manager->OpenLogin(alice);
  const std::string tablet = manager->OpenLogin(alice);
  manager->BindArchiveAccessToken(phone, alice, "phone-token-1");
  manager->BindArchiveAccessToken(phone, alice, "phone-token-2");
  manager->BindArchiveAccessToken(tablet, alice, "tablet-token");
  // Both logins belong to the only session created, so its record shows the revocations for either
  // of them.
  const auto session = Created().at(0);
  EXPECT_TRUE(session->Revoked().empty());

  // Closing accepts the cookie in lower case, as looking it up does.
  manager->CloseLogin(Lower(phone));
  EXPECT_EQ(manager->GetSessionById(phone), nullptr);
  EXPECT_EQ(manager->GetSessionById(tablet), alice);
  // Both tokens of the closed login, in the order they were bound, and not the tablet's.
  EXPECT_EQ(session->Revoked(), (std::vector<std::string>{"phone-token-1", "phone-token-2"}));
  // Logging out does not shut the session down.
  EXPECT_EQ(session->shutdowns.load(), 0);
  // Closing an ended login or a malformed value neither throws nor revokes again: the count stays
  // at two.
  manager->CloseLogin(phone);
  manager->CloseLogin("not a guid");
  EXPECT_EQ(session->Revoked().size(), 2u);

  // A token handed out while its login ended is revoked at once.
  manager->BindArchiveAccessToken(phone, alice, "late-token");
  EXPECT_EQ(session->Revoked().back(), "late-token");
  EXPECT_EQ(manager->GetSessionById(tablet), alice);
}

// Covers a user who comes back after the session expired: the id is the same again, but the old
// cookie must not reach the new object.
TEST_F(HttpSessionManagerTest, ALoginOpensOnlyTheSessionObjectItWasIssuedFor) {
  SessionManagerTuning tuning;
  tuning.idleSeconds = 0;  // expires as soon as no lookup holds it
  const auto manager = Make(SessionManagerSettings(), tuning);
  // Without idle time a session may end before its login is filed (OpenLogin
  // then refuses it); the next one is tried.
  std::string login;
  std::size_t issued = 0;
  for (int tries = 0; login.empty() && tries < 1000; ++tries) {
    const auto first = manager->OpenSession(PasswordCredentials(u"alice", u"pw"), u"", kConsumerAccountType, tracer_);
    // The newest fake is the one just returned, whether this call made it or an earlier try did.
    issued = Created().size() - 1;
    // A refusal leaves the login empty, and the loop goes round again.
    try {
      login = manager->OpenLogin(first);
    } catch (const Common::Error&) {
    }
  }
  // Fails only if none of the 1000 tries got its login filed before the session ended.
  ASSERT_FALSE(login.empty());
  // Waits for the old session to be closed, so that the next OpenSession has to make a new one.
  ASSERT_TRUE(Eventually([&] { return Created()[issued]->shutdowns.load() == 1; }));
  // The same user's next session has the same key, but not the old login.
  const auto second = manager->OpenSession(PasswordCredentials(u"alice", u"pw"), u"", kConsumerAccountType, tracer_);
  EXPECT_EQ(second->GetId(), Created()[issued]->GetId());
  // Closing forgets the session's logins before it shuts the session down. A login filed just
  // after that is still refused, because the object it was issued for is not the one now stored.
  EXPECT_EQ(manager->GetSessionById(login), nullptr);
}

TEST_F(HttpSessionManagerTest, LoginsEndWhenIdleOrWhenTheirSessionHasTooMany) {
  // Atomic because the housekeeping thread reads it while the test moves it. It is declared before
  // the manager, whose clock refers to it.
  std::atomic<std::int64_t> now{1000};
  SessionManagerTuning tuning;
  tuning.idleSeconds = 100;
  tuning.idleClock = [&] { return now.load(); };
  // The third login goes beyond this limit and must end the least recently used one.
  tuning.loginsPerSession = 2;
  tuning.tickMs = 5;
  // The time since the last sweep is never below zero while the system clock runs forward, so -1
  // makes a sweep due at every 5 ms tick.
  tuning.sweepPeriodMs = -1;
  const auto manager = Make(SessionManagerSettings(), tuning);
  const auto alice = manager->OpenSession(PasswordCredentials(u"alice", u"pw"), u"", kConsumerAccountType, tracer_);
  const std::string first = manager->OpenLogin(alice);
  manager->BindArchiveAccessToken(first, alice, "first-token");
  // The first login was last used at 1000 and the second gets 1010; the lookup below moves the
  // first to 1020, ahead of the second.
  now = 1010;
  const std::string second = manager->OpenLogin(alice);
  now = 1020;
  ASSERT_EQ(manager->GetSessionById(first), alice);  // now the second is the least recently used
  const std::string third = manager->OpenLogin(alice);
  EXPECT_EQ(manager->GetSessionById(second), nullptr);
  EXPECT_EQ(manager->GetSessionById(first), alice);
  EXPECT_EQ(manager->GetSessionById(third), alice);

  // Both were last used at 1020; the session itself is kept alive.
  now = 1119;
  // Finding the session by user renews the session but not its logins, so the two can expire
  // apart.
  ASSERT_EQ(manager->FindSession(u"alice", kConsumerAccountType), alice);
  // Room for several ticks, so that a sweep which ended the logins too early would show.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(Created()[0]->Revoked().empty());
  // The limit is now 1021 and both logins are past it, while the session was used two seconds ago
  // and stays.
  now = 1121;
  EXPECT_TRUE(Eventually([&] { return !Created()[0]->Revoked().empty(); }));
  // Only the first login had a token, so the third one ends without adding to the record.
  EXPECT_EQ(Created()[0]->Revoked(), (std::vector<std::string>{"first-token"}));
  EXPECT_EQ(manager->GetSessionById(first), nullptr);
  EXPECT_EQ(manager->GetSessionById(third), nullptr);
}

TEST_F(HttpSessionManagerTest, SessionIdIsTheDigestOfTheCompactIdentityDocument) {
  EXPECT_EQ(MakeSessionId("S0LE", u"\u00e9ve", kBusinessAccountType),
            HashToGuid("{\"AccountName\":\"\xc3\xa9ve\",\"AccountType\":2,\"Sole\":\"S0LE\"}\n"));
  // The account type alone is enough to change the id.
  EXPECT_NE(MakeSessionId("S0LE", u"eve", kBusinessAccountType), MakeSessionId("S0LE", u"eve", kConsumerAccountType));
}

TEST_F(HttpSessionManagerTest, OnlyTheCredentialsLookupAndOpenSessionChangeTheCredentials) {
  const auto manager = Make();
  // The returned pointer is dropped on purpose. The session stays open for the default idle time
  // without a caller holding it.
  manager->OpenSession(PasswordCredentials(u"alice", u"old"), u"", kConsumerAccountType, tracer_);
  ASSERT_EQ(Created().size(), 1u);
  const auto session = Created()[0];

  // Finding by user passes empty credentials, which must not overwrite the stored ones.
  ASSERT_EQ(manager->FindSession(u"alice", kConsumerAccountType), session);
  EXPECT_EQ(session->GetCredentials().password, u"old");
  // Neither issuing a login nor opening the session by its cookie touches the password.
  ASSERT_EQ(manager->GetSessionById(manager->OpenLogin(session)), session);
  EXPECT_EQ(session->GetCredentials().password, u"old");

  // The same session comes back, now with the password of this request.
  EXPECT_EQ(manager->FindSessionForCredentials(PasswordCredentials(u"alice", u"new"), kConsumerAccountType), session);
  EXPECT_EQ(session->GetCredentials().password, u"new");
  // An unknown user gets null; the final count shows that no session was made for him.
  EXPECT_EQ(manager->FindSessionForCredentials(PasswordCredentials(u"bob", u"x"), kConsumerAccountType), nullptr);

  // Opening again updates the existing session instead of creating a second one.
  manager->OpenSession(PasswordCredentials(u"alice", u"newest"), u"", kConsumerAccountType, tracer_);
  EXPECT_EQ(session->GetCredentials().password, u"newest");
  EXPECT_EQ(Created().size(), 1u);
}

TEST_F(HttpSessionManagerTest, UserNamesThatAreNoSinglePathComponentOpenNothing) {
  const auto manager = Make();
  // The length is given for the name with an embedded zero, since the constructor would otherwise
  // stop there and test just "a".
  const std::u16string names[] = {u"",     u".",   u"..", u"../x", u"a/b", u"a\\b", u"/", std::u16string(u"a\0b", 3),
                                  u"a\nb", u"\x01"};
  for (const auto& name : names) {
    // Reset for each name: if nothing is thrown, the code stays 0 and the comparison fails.
    std::uint32_t code = 0;
    try {
      manager->OpenSession(PasswordCredentials(name, u"pw"), u"", kConsumerAccountType, tracer_);
    } catch (const Common::Error& error) {
      code = error.GetCode();
    }
    EXPECT_EQ(code, kErrorInvalidCredentials) << Common::ConvertToUtf8(name);
  }
  // The names were refused before the factory was called, so no session was left behind.
  EXPECT_TRUE(Created().empty());
}

// Opens one session with distinct values and checks that each arrives in the right parameter.
TEST_F(HttpSessionManagerTest, ParametersOfANewSession) {
  SessionManagerSettings settings;
  // The root of the archives makes the storage local; the session's own path is the "tenant" given
  // to OpenSession, and the two must not be mixed up.
  settings.localPath = u"/archives";
  settings.secureCookies = true;
  bool askedForAccessData = false;
  settings.accessData = [&](std::weak_ptr<ArchiveServer::CredentialsProvider>, std::int32_t) {
    askedForAccessData = true;
    return std::shared_ptr<ArchiveServer::AccessDataProvider>();
  };
  const auto manager = Make(std::move(settings));
  EXPECT_TRUE(manager->IsLocalStorage());
  EXPECT_TRUE(manager->UsesSecureCookies());
  const auto session =
      manager->OpenSession(PasswordCredentials(u"alice", u"pw"), u"tenant", kBusinessAccountType, tracer_);
  ASSERT_EQ(Created().size(), 1u);
  // A reference into the fake, which the fixture keeps alive to the end of the test.
  const SessionParameters& parameters = Created()[0]->Parameters();
  EXPECT_EQ(Common::GuidToString(parameters.sessionGuid), session->GetId());
  EXPECT_TRUE(parameters.localStorage);
  EXPECT_EQ(parameters.localPath, u"tenant");
  EXPECT_EQ(parameters.accountType, kBusinessAccountType);
  EXPECT_EQ(parameters.credentials.password, u"pw");
  // The same object and not a copy, so what the session counts shows up in the manager's current
  // period.
  EXPECT_EQ(parameters.statistics, manager->GetStatistics().GetCurrent());
  EXPECT_NE(parameters.passwordManager, nullptr);
  EXPECT_NE(parameters.locationFactory, nullptr);
  EXPECT_EQ(parameters.tracer, tracer_);
  ASSERT_TRUE(parameters.accessDataProviderFactory);
  // A std::function cannot be compared with another, so it is called and its side effect shows
  // that it is the one from the settings.
  parameters.accessDataProviderFactory({}, kBusinessAccountType);
  EXPECT_TRUE(askedForAccessData);

  // With default settings both answers are false, which shows that the true values above came from
  // the settings.
  const auto plain = Make();
  EXPECT_FALSE(plain->IsLocalStorage());
  EXPECT_FALSE(plain->UsesSecureCookies());
}

TEST_F(HttpSessionManagerTest, AnIdleSessionIsShutDownAndForgottenAndTheNextLoginMakesAFreshOne) {
  SessionManagerTuning tuning;
  tuning.idleSeconds = 0;  // expires as soon as no lookup holds it
  const auto manager = Make(SessionManagerSettings(), tuning);
  const auto first = manager->OpenSession(PasswordCredentials(u"alice", u"pw"), u"", kConsumerAccountType, tracer_);
  const std::string id = first->GetId();
  // The test still holds a pointer to the session. That does not keep it open: idleness is
  // measured by lookups in the manager.
  ASSERT_TRUE(Eventually([&] { return Created()[0]->shutdowns.load() == 1; }));
  // A lookup after expiry finds nothing and does not revive the session.
  EXPECT_EQ(manager->FindSession(u"alice", kConsumerAccountType), nullptr);

  const auto second = manager->OpenSession(PasswordCredentials(u"alice", u"pw"), u"", kConsumerAccountType, tracer_);
  // The first object is still alive here, so different pointers really mean a new session.
  EXPECT_NE(second, first);
  EXPECT_EQ(second->GetId(), id);
}

TEST_F(HttpSessionManagerTest, HousekeepingSweepsEverySessionReleasesFreeMemoryAndClosesStatisticsPeriods) {
  SessionManagerTuning tuning;
  tuning.tickMs = 5;
  tuning.sweepPeriodMs = -1;
  tuning.statisticsPeriodMs = -1;
  // Shared with the function stored in the manager, which the housekeeping thread calls.
  auto releases = std::make_shared<std::atomic<int>>(0);
  tuning.releaseFreeMemory = [releases] { ++*releases; };
  auto manager = Make(SessionManagerSettings(), tuning);
  manager->OpenSession(PasswordCredentials(u"alice", u"pw"), u"", kConsumerAccountType, tracer_);
  manager->OpenSession(PasswordCredentials(u"bob", u"pw"), u"", kConsumerAccountType, tracer_);
  // Taken before the manager goes, so that the fakes can be checked after its destruction.
  const auto sessions = Created();
  // At least two sweeps each: housekeeping repeats, and it reaches both sessions and not just the
  // first in the table.
  EXPECT_TRUE(Eventually([&] { return sessions[0]->sweeps.load() >= 2 && sessions[1]->sweeps.load() >= 2; }));
  EXPECT_TRUE(Eventually([&] { return releases->load() >= 2; })) << "free memory goes back after each sweep";
  EXPECT_TRUE(Eventually([&] { return manager->GetStatistics().GetClosedPeriodCount() >= 2; }));

  // Destruction closes every session.
  manager.reset();
  // Exactly one shutdown each, so destruction neither skips a session nor closes it twice.
  for (const auto& session : sessions) EXPECT_EQ(session->shutdowns.load(), 1);
}

// A registry in a temporary folder for the test's lifetime.
class ScopedRegistry {
 public:
  // The old folders are saved before the new ones are set, and the temporary folder already exists
  // when the body runs.
  ScopedRegistry() : previous_(Common::Registry::GetRegistryFolders()) {
    std::filesystem::create_directories(dir_ / "registry/user");
    Common::Registry::SetRegistryFolders(
        {Common::ConvertFromUtf8(dir_ / "registry"), Common::ConvertFromUtf8(dir_ / "registry/user")});
  }
  // The body runs before the members are destroyed, so the registry points back to the old folders
  // before the temporary one goes.
  ~ScopedRegistry() { Common::Registry::SetRegistryFolders(previous_); }
  // A copy would restore the folders a second time, at a moment nobody expects.
  ScopedRegistry(const ScopedRegistry&) = delete;
  ScopedRegistry& operator=(const ScopedRegistry&) = delete;

 private:
  Common::Registry::RegistryFolders previous_;
  TestTempDir dir_;
};

TEST_F(HttpSessionManagerTest, TheJwtKeyComesFromTheOptionElseFromABinaryRegistryValueElseThereIsNone) {
  // One payload serves all cases, so only the signing key decides whether a token is accepted.
  const std::string payload = Testing::Claims("u1", R"("exp":)" + Testing::UnixTime(3600));
  // The text value has the same letters as the binary one, so its null result shows that the
  // value's type counts and not just its content.
  const struct {
    const char* what;
    std::string option;
    std::optional<Common::RegValueData> registry;
    const char* signer;  // null: no key expected
  } cases[] = {
      {"option", "opt-key", std::nullopt, "opt-key"},
      {"option wins", "opt-key", Common::RegValueData(std::vector<std::uint8_t>{'r', 'e', 'g'}), "opt-key"},
      {"binary registry value", "", Common::RegValueData(std::vector<std::uint8_t>{'r', 'e', 'g'}), "reg"},
      {"text registry value", "", Common::RegValueData(Common::UString(u"reg")), nullptr},
      {"nothing", "", std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    // A new registry for every case, so that a value set by one case is not seen by the next.
    ScopedRegistry registry;
    if (c.registry) {
      ASSERT_TRUE(Common::RegistrySetValue(Common::HKEY_LOCAL_MACHINE, u"Software\\Veltora\\Lumvarin\\Settings",
                                           u"JwtKey", *c.registry)
                      .IsSuccess());
    }
    SessionManagerSettings settings;
    settings.jwtKey = c.option;
    // The manager is destroyed at the end of this statement; the key it handed out is used below
    // without it.
    const Network::JWT::Key key = Make(std::move(settings))->GetJwtKey();
    // Null means that no key was configured, so there is no token to try.
    if (!c.signer) {
      EXPECT_EQ(key, nullptr) << c.what;
      continue;
    }
    ASSERT_NE(key, nullptr) << c.what;
    Network::JWT::ValidationOptions options;
    EXPECT_NO_THROW(
        Network::JWT::Decode(Testing::MakeToken(payload, "HS256", Testing::HmacKey(c.signer)), key, options))
        << c.what;
    // A token signed with a different key must fail, else the success above would not prove that
    // the expected key is in use.
    EXPECT_THROW(Network::JWT::Decode(Testing::MakeToken(payload, "HS256", Testing::HmacKey("other")), key, options),
                 Common::Error)
        << c.what;
  }
}

}  // namespace
}  // namespace Http
