#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "platform/kelvet/background_sync.h"
#include "platform/kelvet/db.h"
#include "platform/kelvet/kelvet.h"
#include "platform/kelvet/kelvet_test_util.h"
#include "platform/kelvet/vfs.h"

namespace Kelvet {
namespace {

// Whether a rollback journal's header is valid: the transaction it holds is
// not committed yet (a persistent journal's header is zeroed at the commit).
bool JournalIsHot(const std::string& path) {
  constexpr std::array<unsigned char, 8> kMagic = {0xd9, 0xd5, 0x05, 0xf9, 0x20, 0xa1, 0x63, 0xd7};
  std::array<unsigned char, 8> head{};
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool read = ::pread(fd, head.data(), head.size(), 0) == static_cast<ssize_t>(head.size());
  ::close(fd);
  return read && head == kMagic;
}

// A barrier that notes what a commit had done when it waited.
class NotingBarrier final : public CommitBarrier {
 public:
  NotingBarrier(std::string journal, bool passes) : journal_(std::move(journal)), passes_(passes) {}
  bool Wait() override {
    ++waits;
    journalHotAtWait = JournalIsHot(journal_);
    return passes_;
  }
  int waits = 0;
  bool journalHotAtWait = false;

 private:
  std::string journal_;
  bool passes_;
};

class CommitBarrierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (Db* db : {&writer_, &reader_}) {
      db->Exec("PRAGMA journal_mode=PERSIST");
      db->Exec("PRAGMA synchronous=FULL");
    }
    writer_.Exec("CREATE TABLE t(k INTEGER PRIMARY KEY)");
  }

  int64_t Rows(Db& db) {
    Statement s(db, "SELECT count(*) FROM t");
    s.Step();
    return s.Int(0);
  }

  KelvetTest::TempDir dir_;
  const std::string path_ = dir_.Path() + "/t.db";
  Db writer_{path_, true, false};
  Db reader_{path_, false, true};
};

// The barrier is waited for once per commit, before the commit's point of no
// return (the journal still holds the transaction); a failed wait fails the
// commit, which is taken back, and the connection goes on working.
TEST_F(CommitBarrierTest, ACommitWaitsForItsBarrierBeforeItsPointOfNoReturn) {
  struct Case {
    bool passes;
    int commitResult;
    int64_t rowsAfter;
  };
  const Case cases[] = {{true, SQLITE_OK, 1}, {false, SQLITE_IOERR_FSYNC, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.passes ? "passing barrier" : "failing barrier");
    writer_.Exec("DELETE FROM t");
    writer_.Exec("BEGIN IMMEDIATE");
    writer_.Exec("INSERT INTO t(k) VALUES(1)");
    NotingBarrier barrier(path_ + "-journal", c.passes);
    ASSERT_TRUE(SetCommitBarrier(writer_.Handle(), &barrier));
    EXPECT_EQ(sqlite3_exec(writer_.Handle(), "COMMIT", nullptr, nullptr, nullptr), c.commitResult);
    ASSERT_TRUE(SetCommitBarrier(writer_.Handle(), nullptr));
    EXPECT_EQ(barrier.waits, 1);
    EXPECT_TRUE(barrier.journalHotAtWait);
    EXPECT_FALSE(JournalIsHot(path_ + "-journal"));
    EXPECT_TRUE(sqlite3_get_autocommit(writer_.Handle()));
    EXPECT_EQ(Rows(reader_), c.rowsAfter);
    EXPECT_EQ(Rows(writer_), c.rowsAfter);
    // The next commit waits for nothing.
    writer_.Exec("INSERT INTO t(k) VALUES(2)");
    EXPECT_EQ(Rows(reader_), c.rowsAfter + 1);
    EXPECT_EQ(barrier.waits, 1);
  }
}

bool Blocked(int signal) {
  sigset_t mask;
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  return sigismember(&mask, signal) == 1;
}

// The sync runs on a thread of its own, with every signal blocked (the
// caller's mask stays as it was); its outcome, a failure's status among them,
// is what Wait and FailedStatus give, and the destructor waits.
TEST(BackgroundSyncTest, TheSyncRunsBesideItsOwnerAndReportsHowItEnded) {
  struct Case {
    const char* name;
    std::optional<int> throws;
    std::optional<int> failed;
  };
  const Case cases[] = {{"succeeds", std::nullopt, std::nullopt},
                        {"full disk", AR_ERR_NO_SPACE, AR_ERR_NO_SPACE},
                        {"I/O error", AR_ERR_IO, AR_ERR_IO}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::thread::id ranOn;
    bool termBlocked = false;
    const bool callerBlocksTerm = Blocked(SIGTERM);
    BackgroundSync sync([&] {
      ranOn = std::this_thread::get_id();
      termBlocked = Blocked(SIGTERM) && Blocked(SIGINT) && Blocked(SIGHUP);
      if (c.throws) Fail(*c.throws);
    });
    EXPECT_EQ(sync.FailedStatus(), c.failed);
    EXPECT_EQ(sync.Wait(), !c.failed);
    EXPECT_NE(ranOn, std::this_thread::get_id());
    EXPECT_TRUE(termBlocked);
    EXPECT_EQ(Blocked(SIGTERM), callerBlocksTerm);
  }
  bool ran = false;
  {
    BackgroundSync sync([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ran = true;
    });
  }
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace Kelvet
