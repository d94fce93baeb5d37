#include "mobile/archive_password_storage.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "concurrency/event_loop.h"
#include "concurrency/tasks_test_util.h"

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

}  // namespace
}  // namespace Http
