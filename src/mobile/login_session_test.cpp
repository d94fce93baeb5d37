/*
 * Exercises login sessions through their interface: where they keep or reach archives, how they
 * share, sweep and close archivers, how passwords and tokens open encrypted archives, and what a
 * shut-down or destruction leaves. Most tests open a session with the fixture, act on it and then
 * check the effect from another side, such as the files on disk, the stored passwords, the trace
 * lines or what a fake recorded. The session hands out the same read archiver until it is closed,
 * so tests that need the state after a change close it and ask again. Where an error is expected,
 * ADD_FAILURE follows the call, so a call that returns normally fails the test.
 */
#include "mobile/login_session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "archive/archive_errors.h"
#include "common/guid.h"
#include "common/utf8.h"
#include "concurrency/task.h"
#include "http/archive_trace_test_util.h"
#include "http/in_task_scheduler.h"
#include "mobile/encrypted_archive_access.h"
#include "mobile/login_session_test_util.h"

namespace Http {
namespace {

using Testing::LoginSessionTest;
using Result = EncryptedArchiveAccessResult;

// Waits (up to 20 s, then fails) until nothing holds the object any more.
void WaitReleased(const std::weak_ptr<ArchiveServer::ReadArchiver>& object) {
  // The archiver is let go by a task at no fixed moment, so this polls: 2000 rounds of 10 ms make
  // the 20 s. It stops early once the object is gone.
  for (int i = 0; i < 2000 && !object.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(object.expired());
}

// Two sweeps in a row that find `archiver` held by its table alone: the first
// leaves it open, the second hands it to a close task.
void ExpectClosedAtTheSecondSweep(SessionImpl& session, const std::weak_ptr<ArchiveServer::ReadArchiver>& archiver) {
  session.SweepIdleReadArchivers();
  // Catches a sweep that closes too early. The caller must pass a weak pointer with no strong one
  // left, as a strong one would count as a user and the archiver would stay open.
  EXPECT_FALSE(archiver.expired());
  session.SweepIdleReadArchivers();
  WaitReleased(archiver);
}

// Counts lines, not occurrences: a line that holds the text twice adds one.
std::size_t CountLines(ArchiveServer::Testing::TraceRecorder& recorder, const std::string& text) {
  std::size_t count = 0;
  for (const auto& line : recorder.Lines()) count += line.text.find(text) != std::string::npos ? 1 : 0;
  return count;
}

// Parsing alone might accept other spellings, so the GUID is written back and must give the same
// text. The length is 32 hex digits and 4 hyphens.
bool IsGuidText(const std::string& text) {
  Common::Guid guid;
  return text.size() == 36 && Common::StringToGuid(guid, text.c_str()) && Common::GuidToString(guid) == text;
}

TEST_F(LoginSessionTest, LocalArchivesLiveInTheFolderNamedAfterTheUser) {
  std::shared_ptr<SessionImpl> session = Open("alice");
  std::string id;
  EXPECT_EQ(session->CreateArchive(u"phone", "", Core::Optional<Common::UString>(), id, 2, "mobile", ""),
            Result::Success);
  EXPECT_TRUE(std::filesystem::exists(Root() + "/alice/phone.orkx"));
  EXPECT_EQ(session->ListArchives(u""), std::vector<Common::UString>{u"phone"});
  // Bob's session works below the same root, yet does not see the archive just made for alice.
  EXPECT_EQ(Open("bob")->ListArchives(u""), std::vector<Common::UString>());
}

// A user name names a folder below the archive root: anything but one path
// component is refused before a folder is made.
TEST_F(LoginSessionTest, UserNamesThatLeaveTheRootAreRefused) {
  for (const std::string& name : std::vector<std::string>{"", ".", "..", "../x", "a/b", "a\\b", "a\nb"}) {
    try {
      Open(name);
      ADD_FAILURE() << "accepted '" << name << "'";
    } catch (const Common::Error& error) {
      EXPECT_EQ(error.GetCode(), ArchiveServer::kErrorInvalidData) << name;
    }
  }
  std::vector<std::string> made;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.Path())) {
    made.push_back(entry.path().string());
  }
  // The walk starts at the parent of the root, so it would also find a folder that "../x" made
  // beside the root. Only the root itself may be there.
  EXPECT_EQ(made, std::vector<std::string>{Root()});
}

TEST_F(LoginSessionTest, CloudSessionsReachTheirLocationThroughTheAccessDataProvider) {
  // Weak, so that the test does not keep a session alive itself; the last check depends on that.
  std::weak_ptr<ArchiveServer::CredentialsProvider> asked;
  std::int32_t askedType = 0;
  auto provider = std::make_shared<Testing::NoAccessData>();
  SessionParameters parameters = Parameters("alice");
  parameters.localStorage = false;
  parameters.accountType = kBusinessAccountType;
  parameters.accessDataProviderFactory = [&](std::weak_ptr<ArchiveServer::CredentialsProvider> credentials,
                                             std::int32_t accountType) {
    asked = credentials;
    askedType = accountType;
    return provider;
  };

  std::shared_ptr<SessionImpl> session = CreateSessionImpl(parameters);
  // The online location and later callers must get the one provider the factory returned, not two
  // of them.
  EXPECT_EQ(factory_->onlineProvider, provider);
  EXPECT_EQ(session->GetAccessDataProvider(), provider);
  EXPECT_EQ(askedType, kBusinessAccountType);
  ASSERT_FALSE(asked.expired());
  EXPECT_EQ(asked.lock()->GetAccountCredentials().Login, u"alice");
  // With local storage off, no user folder is made.
  EXPECT_FALSE(std::filesystem::exists(Root() + "/alice"));

  // A failure to get the access data fails the creation; nothing of the
  // session stays.
  factory_->onlineError = std::make_unique<Common::Error>(0x2720136, "no service", ERROR_LOCATION);
  try {
    CreateSessionImpl(parameters);
    ADD_FAILURE() << "created";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetCode(), 0x2720136u);
  }
  // The first session is still held by `session`, so a pointer left from it would not be expired.
  // Passing therefore shows two things: the factory was asked again for the second session, and
  // that session has been freed.
  EXPECT_TRUE(asked.expired());
}

TEST_F(LoginSessionTest, CredentialsOfALaterLoginReplaceTheStoredOnes) {
  std::shared_ptr<SessionImpl> session = Open("alice");
  Credentials token(u"Alice", "h.p.s", u"acct");
  // Starts from the stored credentials so that the password is the only difference.
  Credentials newPassword = session->GetCredentials();
  newPassword.password = u"changed";

  session->SetCredentials(newPassword);
  EXPECT_EQ(session->GetCredentials().password, u"changed");
  EXPECT_EQ(session->GetAccountCredentials().Password, u"changed");
  session->SetCredentials(token);
  EXPECT_EQ(session->GetCredentials().token, "h.p.s");
  // The credentials are replaced as a whole: the password of the earlier login must not stay
  // beside the token.
  EXPECT_EQ(session->GetCredentials().password, u"");
  EXPECT_EQ(session->GetAccountCredentials().Token, u"h.p.s");

  session->SetAccountType(kBusinessAccountType);
  EXPECT_EQ(session->GetUserAccountType(), kBusinessAccountType);
}

TEST(MakeAccountCredentialsTest, TheFormFollowsTheLogin) {
  struct Case {
    Credentials credentials;
    Backup::Online::Credentials::Form form;
    Common::UString password, token, accountId;
  };
  Credentials password;
  password.userName = u"u";
  password.password = u"pw";
  // A storage account id without a token is dropped: the first case expects an empty AccountId.
  password.storageAccountId = u"ignored";
  const Case cases[] = {
      {password, Backup::Online::Credentials::Form::Password, u"pw", u"", u""},
      {Credentials(u"U", "t.o.k", u""), Backup::Online::Credentials::Form::Token, u"", u"t.o.k", u""},
      {Credentials(u"U", "t.o.k", u"acc"), Backup::Online::Credentials::Form::Token, u"", u"t.o.k", u"acc"},
  };
  for (const Case& c : cases) {
    const Backup::Online::Credentials account = MakeAccountCredentials(c.credentials);
    // The token cases are given "U" and still expect "u": the login comes out in lower case.
    EXPECT_EQ(account.Login, u"u");
    EXPECT_EQ(account.Kind, c.form);
    EXPECT_EQ(account.Password, c.password);
    EXPECT_EQ(account.Token, c.token);
    EXPECT_EQ(account.AccountId, c.accountId);
  }
}

TEST_F(LoginSessionTest, ArchiveActionQueuesArePerArchiveId) {
  std::shared_ptr<SessionImpl> session = Open();
  const auto a = session->GetArchiveActionQueue("a");
  EXPECT_EQ(session->GetArchiveActionQueue("a"), a);
  // Archive ids are told apart by case, so "A" gets a queue of its own. The session's general
  // queue is separate from both.
  EXPECT_NE(session->GetArchiveActionQueue("A"), a);
  EXPECT_NE(session->GetActionQueue(), a);
  EXPECT_EQ(session->GetActionQueue(), session->GetActionQueue());
}

TEST_F(LoginSessionTest, ReadArchiversAreOpenedOncePerArchive) {
  ArchiveServer::Testing::TraceRecorder recorder;
  std::shared_ptr<SessionImpl> session = Open();
  const auto first = session->GetReadArchiver(u"a");
  // Three requests for two archives make two archivers, which the trace count below confirms.
  EXPECT_EQ(session->GetReadArchiver(u"a"), first);
  EXPECT_NE(session->GetReadArchiver(u"b"), first);
  EXPECT_EQ(CountLines(recorder, "Creating read archiver..."), 2u);

  session->CloseReadArchiver(u"a", u"");
  // `first` is still held here, so its address cannot be reused, and a different pointer does mean
  // a new archiver.
  EXPECT_NE(session->GetReadArchiver(u"a"), first);
  session->ClearReadArchivers();
  // Clearing opens nothing: the count is 3 from "a", "b" and "a" again. Only the next request for
  // "b" makes it 4.
  EXPECT_EQ(CountLines(recorder, "Creating read archiver..."), 3u);
  session->GetReadArchiver(u"b");
  EXPECT_EQ(CountLines(recorder, "Creating read archiver..."), 4u);
}

TEST_F(LoginSessionTest, TheSweepClosesReadArchiversIdleAtTwoSweepsInARow) {
  std::shared_ptr<SessionImpl> session = Open();
  // The returned shared pointer ends with this statement, which leaves the session's table as the
  // only holder.
  std::weak_ptr<ArchiveServer::ReadArchiver> idle = session->GetReadArchiver(u"idle");
  std::shared_ptr<ArchiveServer::ReadArchiver> held = session->GetReadArchiver(u"held");

  ExpectClosedAtTheSecondSweep(*session, idle);
  // Together with the two sweeps above, the held archiver goes through five, well past the two
  // that close an idle one.
  for (int i = 0; i < 3; ++i) session->SweepIdleReadArchivers();
  EXPECT_EQ(session->GetReadArchiver(u"held"), held);

  // Released by its last user: one sweep sees it in use no more, the next
  // closes it.
  std::weak_ptr<ArchiveServer::ReadArchiver> released = held;
  held.reset();
  ExpectClosedAtTheSecondSweep(*session, released);
}

TEST_F(LoginSessionTest, ASweepThatFindsTheArchiversLockTakenChangesNothing) {
  std::shared_ptr<SessionImpl> session = Open();
  std::weak_ptr<ArchiveServer::ReadArchiver> idle = session->GetReadArchiver(u"idle");

  // Another request holds the lock while it opens an archive.
  factory_->location->Arm();
  // This thread stops inside the location while it opens the archive, and so keeps the session's
  // archivers lock taken.
  std::thread opener([&] { session->GetReadArchiver(u"other"); });
  // Without this wait the sweeps could run before the lock is taken and really mark and close the
  // idle archiver.
  factory_->location->WaitUntilHeld();
  // Run on a thread of their own, so that a sweep that blocks shows up as a timeout instead of
  // hanging the test.
  auto sweeps = std::async(std::launch::async, [&] {
    session->SweepIdleReadArchivers();
    session->SweepIdleReadArchivers();
  });
  // Must be noted before the release: afterwards even a sweep that had waited for the lock would
  // finish.
  const bool returned = sweeps.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  factory_->location->Release();
  // Both threads are finished before the assertion, which leaves the test when it fails:
  // destroying a std::thread that is still joinable ends the program.
  opener.join();
  sweeps.wait();
  ASSERT_TRUE(returned) << "the sweep waited for the lock";

  // The skipped sweeps left the new entry's mark set: it takes two more.
  ExpectClosedAtTheSecondSweep(*session, idle);
}

TEST_F(LoginSessionTest, AWriteArchiverNeedsTheArchiveTypeAndIsMadeOnce) {
  std::shared_ptr<SessionImpl> session = Open();
  {
    // An archive without descriptive metadata.
    auto bare = ArchiveServer::CreateLocalKelvetLocation(api_, Common::ConvertFromUtf8(Root() + "/alice"),
                                                         AR_MODE_APPEND, scheme_, tracer_);
    // Writes the archive through a location of its own on alice's folder. The session's
    // CreateArchive would store the archive type, which has to be absent here.
    bare->Open(u"bare", u"", ArchiveServer::kOpenForWriting)->Noop();
  }
  try {
    session->EnsureWriteArchiverCreated(u"bare", false, 2);
    ADD_FAILURE() << "made";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetCode(), 0x2A00049u);
    EXPECT_EQ(Text(error).find("Archive meta absent: AR_META_TYPE") != std::string::npos, true) << Text(error);
  }
  // The failed attempt must not leave a half-made archiver in the table.
  EXPECT_EQ(session->FindReadWriteArchiver(u"bare"), nullptr);
  // A missing archive is not made.
  try {
    session->EnsureWriteArchiverCreated(u"ghost", false, 2);
    ADD_FAILURE() << "made";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetCode(), ArchiveServer::kErrorArchiveNotFound);
  }
  EXPECT_FALSE(std::filesystem::exists(Root() + "/alice/ghost.orkx"));
  EXPECT_TRUE(session->GetReadWriteArchivers().empty());

  std::string id;
  ASSERT_EQ(session->CreateArchive(u"typed", "", Core::Optional<Common::UString>(), id, 2, "mobile", ""),
            Result::Success);
  session->EnsureWriteArchiverCreated(u"typed", false, 2);
  const auto archiver = session->FindReadWriteArchiver(u"typed");
  ASSERT_NE(archiver, nullptr);
  // Asks again with another flag and scheme 3. The archiver already there stays as it is, so the
  // scheme checked below is still that of id 2.
  session->EnsureWriteArchiverCreated(u"typed", true, 3);
  EXPECT_EQ(session->FindReadWriteArchiver(u"typed"), archiver);
  EXPECT_EQ(archiver->GetBackupScheme(), schemes_.at(2));
}

TEST_F(LoginSessionTest, ClosingAWriteArchiverCommitsOnlyWhenAsked) {
  std::shared_ptr<SessionImpl> session = Open();
  std::string id;
  for (const Common::UString name : {u"kept", u"dropped"}) {
    ASSERT_EQ(session->CreateArchive(name, "", Core::Optional<Common::UString>(), id, 2, "mobile", ""),
              Result::Success);
  }
  session->CloseReadWriteArchiver(u"none", true);  // nothing to close

  // The last argument is false so that both backups are still open when the archivers are closed.
  Backup(*session, u"kept", false);
  Backup(*session, u"dropped", false);
  session->CloseReadWriteArchiver(u"kept", true);
  session->CloseReadWriteArchiver(u"dropped", false);
  EXPECT_TRUE(session->GetReadWriteArchivers().empty());

  ArchiveServer::SliceInfo last;
  ASSERT_TRUE(session->GetReadArchiver(u"kept")->FindLastSlice(last));
  EXPECT_TRUE(last.committed);
  // Cleared so that the committed flag read from "kept" cannot be taken for that of "dropped".
  last = ArchiveServer::SliceInfo();
  // Holds in two cases: the archive has no slice at all, or its last slice is not committed.
  EXPECT_FALSE(session->GetReadArchiver(u"dropped")->FindLastSlice(last) && last.committed);
}

// A shut-down ends open backups without committing them and stops the
// archive task queues.
TEST_F(LoginSessionTest, ShutdownEndsOpenBackupsWithoutCommit) {
  std::shared_ptr<SessionImpl> session = Open();
  std::string id;
  for (const Common::UString name : {u"a", u"b"}) {
    ASSERT_EQ(session->CreateArchive(name, "", Core::Optional<Common::UString>(), id, 2, "mobile", ""),
              Result::Success);
    Backup(*session, name, false);
  }
  session->GetInTaskScheduler("a");  // the queue exists before the shut-down

  session->Shutdown();
  EXPECT_TRUE(session->GetReadWriteArchivers().empty());
  for (const Common::UString name : {u"a", u"b"}) {
    ArchiveServer::SliceInfo last;
    // Read archivers can still be had after the shut-down, which lets the test look at the result
    // through the same session.
    EXPECT_FALSE(session->GetReadArchiver(name)->FindLastSlice(last) && last.committed) << Common::ConvertToUtf8(name);
  }
  try {
    // The queue of "a" was made before the shut-down, so this shows that an existing queue refuses
    // new tasks.
    session->ScheduleArchiveTask("a", std::make_shared<Testing::NoopTask>());
    ADD_FAILURE() << "scheduled after the shut-down";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetCode(), 0x2A00034u);
  }
}

// The location outlives a session that is destroyed while something outside
// it still holds one of its archivers; the session says so. Its own
// archivers go before it looks, so they never count.
TEST_F(LoginSessionTest, DestructionWarnsWhenTheLocationIsStillHeldFromOutside) {
  // Who holds the read archiver when the session ends: nobody, the session's own table, or the
  // test. Only the last one should bring the warning.
  enum class Holder { kNobody, kTheSession, kOutside };
  for (const Holder holder : {Holder::kNobody, Holder::kTheSession, Holder::kOutside}) {
    SCOPED_TRACE(static_cast<int>(holder));
    ArchiveServer::Testing::TraceRecorder recorder;
    std::shared_ptr<SessionImpl> session = Open();
    std::shared_ptr<ArchiveServer::ReadArchiver> held = session->GetReadArchiver(u"a");
    if (holder == Holder::kNobody) session->ClearReadArchivers();
    if (holder != Holder::kOutside) held.reset();
    const bool holdArchiver = holder == Holder::kOutside;
    // The fixture's factory has a reference to the location as well. Left in place, it would count
    // as an outside holder and bring the warning in all three cases.
    factory_->location.reset();
    // Drops the last reference, so the destructor runs here, while `held` may still be set.
    session.reset();
    std::vector<std::string> lines;
    for (const auto& line : recorder.Lines()) {
      // Lines are gathered in the order they were traced, so the comparison below also checks that
      // the warning comes before "Destroyed.".
      for (const char* text : {"There are some more strong references to the location.", "Destroyed."}) {
        // The session's own lines, not those of its archivers.
        if (line.text.find(text) != std::string::npos && line.text.find("HTTP Session") != std::string::npos &&
            line.text.find("Archive") == std::string::npos) {
          lines.push_back(text);
        }
      }
    }
    std::vector<std::string> expected{"Destroyed."};
    if (holdArchiver) expected.insert(expected.begin(), "There are some more strong references to the location.");
    EXPECT_EQ(lines, expected);
  }
}

TEST_F(LoginSessionTest, DownloadSessionsGetNewIdsOverTheReadArchiver) {
  std::shared_ptr<SessionImpl> session = Open();
  auto items = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"x"});
  const std::string first = session->CreateDownloadSession(u"a", false, 7, items, "f.zip", tracer_);
  const std::string second = session->CreateDownloadSession(u"a", true, 8, items, "g.zip", tracer_);
  EXPECT_TRUE(IsGuidText(first)) << first;
  EXPECT_TRUE(IsGuidText(second)) << second;
  EXPECT_NE(first, second);
  // An assertion, as the indexing below would run past the end if a call were missing.
  ASSERT_EQ(downloads_->calls.size(), 2u);
  EXPECT_EQ(downloads_->calls[0].id, first);
  // The download reads through the archiver that the session shares with other users of "a", not
  // through one of its own.
  EXPECT_EQ(downloads_->calls[0].archiver, session->GetReadArchiver(u"a"));
  EXPECT_EQ(downloads_->calls[0].slice, 7u);
  EXPECT_EQ(downloads_->calls[1].fileName, "g.zip");
}

// Archive creation: new, existing plain (empty or holding a backup) and
// existing encrypted archives, with and without a password and token.
TEST_F(LoginSessionTest, CreateArchiveDecidesTheEncryption) {
  // The state the archive is brought to before the call under test. Plain and PlainWithBackup
  // differ in outcome: a password encrypts an archive that is still empty, but is answered with
  // NotEncrypted once it holds a backup.
  enum class Before { Missing, Plain, PlainWithBackup, Encrypted };
  enum class Token { Empty, Stored, Unknown };
  struct Case {
    const char* what;
    Before before;
    const char16_t* password;  // null: none
    Token token;
    Result result;
    bool encryptedAfter;
    bool newTokenStored;
  };
  const Case cases[] = {
      {"new plain", Before::Missing, nullptr, Token::Empty, Result::Success, false, false},
      {"new encrypted", Before::Missing, u"pw", Token::Empty, Result::Success, true, true},
      {"plain again", Before::Plain, nullptr, Token::Empty, Result::Success, false, false},
      {"empty plain gets encrypted", Before::Plain, u"pw", Token::Empty, Result::Success, true, true},
      {"plain with backup", Before::PlainWithBackup, u"pw", Token::Empty, Result::NotEncrypted, false, false},
      {"encrypted, right password", Before::Encrypted, u"secret", Token::Empty, Result::Success, true, true},
      {"encrypted, wrong password", Before::Encrypted, u"wrong", Token::Empty, Result::PasswordRefused, true, false},
      {"encrypted, no password nor token", Before::Encrypted, nullptr, Token::Empty, Result::PasswordRefused, true,
       false},
      {"encrypted, stored token", Before::Encrypted, nullptr, Token::Stored, Result::Success, true, false},
      {"encrypted, unknown token", Before::Encrypted, nullptr, Token::Unknown, Result::PasswordRefused, true, false},
  };
  std::shared_ptr<SessionImpl> session = Open();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets an archive of its own, "archive0" to "archive9", so the cases can share one
    // session without affecting each other.
    const Common::UString name = u"archive" + Common::AsciiToWide(std::to_string(n++));
    std::string stored;
    if (c.before != Before::Missing) {
      const Core::Optional<Common::UString> password = c.before == Before::Encrypted
                                                           ? Core::Optional<Common::UString>(u"secret")
                                                           : Core::Optional<Common::UString>();
      // Only the Encrypted state is prepared with a password. `stored` receives the token of this
      // first creation, for the case that presents it again.
      ASSERT_EQ(session->CreateArchive(name, "", password, stored, 2, "mobile", ""), Result::Success);
      if (c.before == Before::PlainWithBackup) Backup(*session, name, true);
    }
    // The token goes in and comes out: the call reads what the client presents and may put a new
    // one in its place, which the checks below then use.
    std::string token = c.token == Token::Stored ? stored : c.token == Token::Unknown ? "unknown" : "";
    const Core::Optional<Common::UString> password =
        c.password ? Core::Optional<Common::UString>(c.password) : Core::Optional<Common::UString>();

    EXPECT_EQ(session->CreateArchive(name, "Phone ü", password, token, 3, "mobile", "res-1"), c.result);

    EXPECT_EQ(session->GetReadArchiver(name)->GetEncryptionAlgorithm(), c.encryptedAfter);
    const auto passwords = Stored().GetPasswords(name);
    // A new token is expected in the store only when a password was given and accepted.
    if (c.newTokenStored) {
      ASSERT_TRUE(IsGuidText(token)) << token;
      ASSERT_EQ(passwords.count(token), 1u);
      EXPECT_EQ(passwords.at(token).LibraryPasswordId, GetDefaultPasswordId());
      EXPECT_EQ(passwords.at(token).Password, c.password);
      EXPECT_TRUE(session->ProlongArchiveAccess(name, token));
    } else {
      // A stored token that was presented must still be there. Otherwise the count is 0: "new
      // plain" has no password to keep, and "unknown" must not be added.
      EXPECT_EQ(passwords.count(token), c.token == Token::Stored ? 1u : 0u);
    }
    // The metadata are written whatever the outcome.
    const auto reader = session->GetReadArchiver(name);
    EXPECT_EQ(reader->GetMeta(ArchiveServer::MetaId::DisplayName), u"Phone ü");
    EXPECT_EQ(reader->GetMeta(ArchiveServer::MetaId::DeviceId), u"res-1");
    EXPECT_EQ(reader->GetMeta(ArchiveServer::MetaId::DeviceType), u"3");
    EXPECT_EQ(reader->GetMeta(ArchiveServer::MetaId::Version), u"1.0.0.1");
    EXPECT_EQ(reader->GetMeta(ArchiveServer::MetaId::ArchiveType), u"mobile");
    session->CloseReadArchiver(name, u"");
  }
  // A new archive without a password still gets a token, but nothing is kept.
  std::string token;
  ASSERT_EQ(session->CreateArchive(u"fresh", "", Core::Optional<Common::UString>(), token, 2, "t", ""),
            Result::Success);
  EXPECT_TRUE(IsGuidText(token)) << token;
  EXPECT_TRUE(Stored().GetPasswords(u"fresh").empty());
  // With an empty last argument the archive's name serves as the device id; the cases above passed
  // "res-1" and got that back.
  EXPECT_EQ(session->GetReadArchiver(u"fresh")->GetMeta(ArchiveServer::MetaId::DeviceId), u"fresh");
}

TEST_F(LoginSessionTest, KeptPasswordsUnlockArchiversAndRefusedOnesAreForgotten) {
  std::shared_ptr<SessionImpl> session = Open();
  const std::string token = CreatePlainAndEncrypted(*session);
  // Puts a password that does not fit beside the right one, as if it had once been kept for this
  // archive.
  Stored().AddPassword(u"enc", "stale", {GetDefaultPasswordId(), u"old"});
  session->EnsureWriteArchiverCreated(u"plain", false, 2);
  session->EnsureWriteArchiverCreated(u"enc", false, 2);
  // Opening the new archiver presented both; the refused one is gone.
  EXPECT_EQ(Stored().GetPasswords(u"enc").count("stale"), 0u);
  EXPECT_EQ(Stored().GetPasswords(u"enc").count(token), 1u);

  struct Case {
    const char16_t* archive;
    std::string token;
    bool found;
    bool passwordRequired;
  };
  const Case cases[] = {
      {u"none", "", false, false}, {u"plain", "", true, false},    {u"plain", "x", true, false},
      {u"enc", "", false, true},   {u"enc", "stale", false, true}, {u"enc", token, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Common::ConvertToUtf8(c.archive) + " '" + c.token + "'");
    // Starts as the opposite of the expected value, so a call that does not set it fails the
    // check.
    bool required = !c.passwordRequired;
    // The token matters only for the encrypted archive: "plain" is found even with token "x",
    // while "enc" needs the kept one. A missing archiver is not reported as a password problem.
    EXPECT_EQ(session->FindUnlockedReadWriteArchiver(c.archive, c.token, required) != nullptr, c.found);
    EXPECT_EQ(required, c.passwordRequired);
    if (Common::UString(c.archive) == u"none") continue;
    required = !c.passwordRequired;
    EXPECT_EQ(session->GetUnlockedReadArchiver(c.archive, c.token, required) != nullptr, c.found);
    EXPECT_EQ(required, c.passwordRequired);
  }
  // An empty token is refused even though a password is kept for the archive.
  EXPECT_FALSE(session->ProlongArchiveAccess(u"enc", ""));
}

TEST_F(LoginSessionTest, UnlockAndAddPasswordCheckThePassword) {
  std::shared_ptr<SessionImpl> session = Open();
  CreatePlainAndEncrypted(*session);

  // Unlock.
  std::string id;
  EXPECT_EQ(session->UnlockArchive(session->GetReadArchiver(u"plain"), GetDefaultPasswordId(), u"pw", id),
            Result::NotEncrypted);
  // A plain archive has nothing to unlock, and the id is left untouched.
  EXPECT_EQ(id, "");
  EXPECT_EQ(session->UnlockArchive(session->GetReadArchiver(u"enc"), GetDefaultPasswordId(), u"bad", id),
            Result::PasswordRefused);
  // A refused password still yields a new id, but nothing is kept under it, so prolonging fails.
  // The result, not the id, tells whether the archive was unlocked.
  EXPECT_TRUE(IsGuidText(id)) << id;
  EXPECT_FALSE(session->ProlongArchiveAccess(u"enc", id));
  // Cleared so that the id checked next comes from the successful call.
  id.clear();
  EXPECT_EQ(session->UnlockArchive(session->GetReadArchiver(u"enc"), GetDefaultPasswordId(), u"pw", id),
            Result::Success);
  EXPECT_TRUE(session->ProlongArchiveAccess(u"enc", id));

  // Add a password.
  const std::string extra = "0D5C1E52-2C8B-4A41-9A0E-7B2C2E0D9F11";
  // Adding needs an encrypted archive and a password that already opens it; the first two calls
  // each lack one of these.
  EXPECT_EQ(session->AddArchivePassword(u"plain", u"pw", extra, u"more"), Result::NotEncrypted);
  EXPECT_EQ(session->AddArchivePassword(u"enc", u"bad", extra, u"more"), Result::PasswordRefused);
  EXPECT_EQ(session->AddArchivePassword(u"enc", u"pw", extra, u"more"), Result::Success);
  std::string viaExtra;
  // The added password opens the archive under its own id, and the store records that id instead
  // of the default one.
  EXPECT_EQ(session->UnlockArchive(session->GetReadArchiver(u"enc"), extra, u"more", viaExtra), Result::Success);
  EXPECT_EQ(Stored().GetPasswords(u"enc").at(viaExtra).LibraryPasswordId, extra);
}

TEST_F(LoginSessionTest, DeleteSliceNeedsAKeptPasswordOnEncryptedArchives) {
  std::shared_ptr<SessionImpl> session = Open();
  const std::string token = CreatePlainAndEncrypted(*session);
  const std::uint64_t plainSlice = Backup(*session, u"plain", true);
  const std::uint64_t encSlice = Backup(*session, u"enc", true);

  struct Case {
    const char* what;
    const char16_t* archive;
    std::uint64_t slice;
    std::string token;
    std::uint32_t error;  // 0: removed
  };
  // The order counts: the refused cases come first, while the slices still exist, and the two
  // removals last. In "beyond 32 bits", a slice 1 would be asked for as 0x100000001; cut to 32
  // bits that is 1 again, and the wrong request would remove a real slice.
  const Case cases[] = {
      {"missing archive", u"ghost", 1, "", ArchiveServer::kErrorArchiveNotFound},
      {"beyond 32 bits", u"plain", plainSlice + 0x100000000u, "", 0x2A0004A},
      {"encrypted without token", u"enc", encSlice, "", ArchiveServer::kErrorEncrypted},
      {"encrypted, unknown token", u"enc", encSlice, "nope", ArchiveServer::kErrorEncrypted},
      {"plain ignores the token", u"plain", plainSlice, "nope", 0},
      {"encrypted with token", u"enc", encSlice, token, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Stays 0 when the call returns normally, which the table uses for a removed slice.
    std::uint32_t code = 0;
    try {
      session->DeleteSlice(c.archive, c.slice, c.token);
    } catch (const Common::Error& error) {
      code = error.GetCode();
    }
    EXPECT_EQ(code, c.error);
    if (Common::UString(c.archive) == u"ghost") continue;
    // The cached read archiver is closed so that the next one opens the archive anew and sees the
    // state after the call.
    session->CloseReadArchiver(c.archive, u"");
    ArchiveServer::SliceInfo last;
    // Each archive had one backup, so a last slice is found exactly when the call was refused.
    EXPECT_EQ(session->GetReadArchiver(c.archive)->FindLastSlice(last), c.error != 0);
  }
  EXPECT_EQ(session->ListArchives(u"").size(), 2u);  // the missing archive was not made
}

}  // namespace
}  // namespace Http
