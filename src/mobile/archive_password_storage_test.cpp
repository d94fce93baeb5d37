#include "mobile/archive_password_storage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "archive/archive_session.h"
#include "archive/archive_session_test_util.h"
#include "concurrency/event_loop.h"
#include "concurrency/tasks_test_util.h"
#include "platform/kelvet/crypto.h"

namespace Http {
namespace {

const Common::UString kArchive = u"Photos";

class ArchivePasswordStorageTest : public ::testing::Test {
 protected:
  std::shared_ptr<EventLoop> loop_ = std::make_shared<EventLoop>();
  std::shared_ptr<ArchivePasswordManager> manager_ = CreateArchivePasswordManager(loop_);
};

TEST_F(ArchivePasswordStorageTest, WhatOneThreadStoresAnotherSeesAtOnce) {
  std::shared_ptr<ArchivePasswordStorage> storage = manager_->CreateStorage();
  std::thread writer([&] {
    storage->AddPassword(kArchive, "id-1", {"lib-1", u"first"});
    storage->AddPassword(kArchive, "id-2", {"lib-2", u"second"});
    storage->AddPassword(kArchive, "id-1", {"lib-3", u"replaced"});
  });
  writer.join();

  ArchivePasswords passwords = storage->GetPasswords(kArchive);
  ASSERT_EQ(passwords.size(), 2u);
  EXPECT_EQ(passwords["id-1"].LibraryPasswordId, "lib-3");
  EXPECT_EQ(passwords["id-1"].Password, u"replaced");
  EXPECT_EQ(passwords["id-2"].Password, u"second");
  EXPECT_TRUE(storage->ProlongPasswordLife(kArchive, "id-2"));
  EXPECT_FALSE(storage->ProlongPasswordLife(kArchive, "id-3"));
  EXPECT_FALSE(storage->ProlongPasswordLife(u"Other", "id-2"));

  storage->RemovePassword(kArchive, "id-1");
  storage->RemovePassword(kArchive, "unknown");
  passwords = storage->GetPasswords(kArchive);
  ASSERT_EQ(passwords.size(), 1u);
  EXPECT_EQ(passwords.count("id-2"), 1u);
  storage->RemovePassword(kArchive, "id-2");
  EXPECT_TRUE(storage->GetPasswords(kArchive).empty());
  EXPECT_FALSE(storage->ProlongPasswordLife(kArchive, "id-2"));
}

TEST_F(ArchivePasswordStorageTest, StoragesOfTwoSessionsNeverSeeEachOther) {
  std::shared_ptr<ArchivePasswordStorage> first = manager_->CreateStorage();
  std::shared_ptr<ArchivePasswordStorage> second = manager_->CreateStorage();
  first->AddPassword(kArchive, "id", {"lib-a", u"a"});
  second->AddPassword(kArchive, "id", {"lib-b", u"b"});
  first->RemovePassword(kArchive, "id");

  EXPECT_TRUE(first->GetPasswords(kArchive).empty());
  const ArchivePasswords seen = second->GetPasswords(kArchive);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen.at("id").Password, u"b");
}

TEST_F(ArchivePasswordStorageTest, ExpiredPasswordsAreForgottenAndADestroyedStoragesTimersNeverFire) {
  // A lifetime of one millisecond lets the loop's own clock expire entries.
  std::shared_ptr<ArchivePasswordManager> manager = CreateArchivePasswordManager(loop_, std::chrono::milliseconds(1));
  std::shared_ptr<ArchivePasswordStorage> destroyed = manager->CreateStorage();
  destroyed->AddPassword(kArchive, "a", {"lib-a", u"a"});
  destroyed->AddPassword(u"Other", "b", {"lib-b", u"b"});
  destroyed.reset();  // returns once the loop has dropped both entries and their timers

  std::shared_ptr<ArchivePasswordStorage> storage = manager->CreateStorage();
  storage->AddPassword(kArchive, "a", {"lib-a", u"a"});
  // Due after the destroyed storage's timers: once it is gone, they had
  // their chance to fire (which would touch freed memory).
  EXPECT_TRUE(AppBackup::Testing::Eventually([&] { return storage->GetPasswords(kArchive).empty(); }));
  EXPECT_FALSE(storage->ProlongPasswordLife(kArchive, "a"));
}

// A prolongation is answered while the loop is busy with other work (on every
// request to an encrypted archive, it used to wait for the loop), from what was
// stored and removed before it; the password then lives on until its life
// ends, also when that life was already over by the time the loop got to it.
TEST_F(ArchivePasswordStorageTest, AProlongationIsAnsweredWithoutWaitingForTheLoop) {
  std::shared_ptr<ArchivePasswordManager> manager = CreateArchivePasswordManager(loop_, std::chrono::milliseconds(500));
  std::shared_ptr<ArchivePasswordStorage> storage = manager->CreateStorage();
  storage->AddPassword(kArchive, "kept", {"lib-k", u"k"});
  storage->AddPassword(kArchive, "removed", {"lib-r", u"r"});
  EXPECT_EQ(storage->GetPasswords(kArchive).size(), 2u);
  AppBackup::Testing::Gate busy;
  loop_->Post([&] { busy.Wait(); });
  busy.WaitEntered();
  storage->RemovePassword(kArchive, "removed");
  std::atomic<int> answers{0};
  std::thread caller([&] {
    EXPECT_TRUE(storage->ProlongPasswordLife(kArchive, "kept"));
    ++answers;
    EXPECT_FALSE(storage->ProlongPasswordLife(kArchive, "removed"));
    ++answers;
  });
  EXPECT_TRUE(AppBackup::Testing::Eventually([&] { return answers == 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(550));  // the password's timer is due when the loop goes on
  busy.Open();
  caller.join();
  const ArchivePasswords passwords = storage->GetPasswords(kArchive);
  EXPECT_EQ(passwords.size(), 1u);
  EXPECT_EQ(passwords.count("kept"), 1u);
  EXPECT_TRUE(AppBackup::Testing::Eventually([&] { return storage->GetPasswords(kArchive).empty(); }));
  EXPECT_FALSE(storage->ProlongPasswordLife(kArchive, "kept"));
}

// Encrypted archives of one location, opened as a login session opens them,
// with the key derivations the engine runs counted.
class StoredPasswordKeysTest : public ArchiveServer::Testing::SessionTest {
 protected:
  StoredPasswordKeysTest() {
    // Fast derivations for the whole test program, set once.
    static const bool fastKeys = (Kelvet::SetKeyDerivationCost(1024), true);
    (void)fastKeys;
  }

  static uint64_t DerivationsOf(const std::function<void()>& work) {
    const uint64_t before = Kelvet::GetKeyDerivationLoad().derived;
    work();
    return Kelvet::GetKeyDerivationLoad().derived - before;
  }

  // Opens the archive, presents the password and closes the archive again.
  bool OpenAndUnlock(const Common::UString& archive, const Common::UString& password) {
    std::shared_ptr<ArchiveServer::ArchiveSession> session =
        location_->Open(archive, Common::UString(), ArchiveServer::kOpenForReading);
    return session->UseEncryptionPassword(kLibraryId, password);
  }

  static constexpr const char* kLibraryId = "library-id";
  std::shared_ptr<EventLoop> loop_ = std::make_shared<EventLoop>();
  std::shared_ptr<ArchivePasswordManager> manager_ = CreateArchivePasswordManager(loop_);
  std::shared_ptr<ArchiveServer::ArchiveLocation> location_ = MakeLocation();
};

// Made by another login, an archive is unlocked in this one (one derivation)
// and then opened again and again while the password is stored (none); once
// the storage forgets the password, whichever way, presenting it derives again.
TEST_F(StoredPasswordKeysTest, AStoredPasswordIsDerivedOncePerArchiveUntilItIsForgotten) {
  const struct {
    const char* name;
    std::function<void(std::shared_ptr<ArchivePasswordStorage>&, const Common::UString&)> forget;
  } cases[] = {
      {"removed", [](auto& storage, const auto& archive) { storage->RemovePassword(archive, "token"); }},
      {"id removed", [](auto& storage, const auto&) { storage->RemovePasswordId("token"); }},
      {"replaced",
       [](auto& storage, const auto& archive) {
         storage->AddPassword(archive, "token", {kLibraryId, u"other"});
       }},
      {"storage destroyed", [](auto& storage, const auto&) { storage.reset(); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Common::UString archive = u"enc" + Common::AsciiToWide(std::to_string(n++));
    location_->Open(archive, Common::UString(), ArchiveServer::kOpenForWriting)
        ->SetEncryptionAlgorithm(kLibraryId, u"pw");
    std::shared_ptr<ArchivePasswordStorage> storage = manager_->CreateStorage();

    EXPECT_EQ(DerivationsOf([&] {
                std::shared_ptr<ArchiveServer::ArchiveSession> session =
                    location_->Open(archive, Common::UString(), ArchiveServer::kOpenForReading);
                ASSERT_TRUE(session->UseEncryptionPassword(kLibraryId, u"pw"));
                storage->AddPassword(archive, "token", {kLibraryId, u"pw"});
              }),
              1u);
    EXPECT_EQ(DerivationsOf([&] {
                for (int open = 0; open < 2; ++open) EXPECT_TRUE(OpenAndUnlock(archive, u"pw"));
              }),
              0u);
    EXPECT_EQ(DerivationsOf([&] { EXPECT_FALSE(OpenAndUnlock(archive, u"wrong")); }), 1u);

    c.forget(storage, archive);
    if (storage) (void)storage->GetPasswords(archive);  // the loop has run what was posted
    EXPECT_EQ(DerivationsOf([&] { EXPECT_TRUE(OpenAndUnlock(archive, u"pw")); }), 1u);
  }
}

}  // namespace
}  // namespace Http
