// A reader's look for a hot journal goes through a kept descriptor of the
// journal: a hot journal left by a crashed writer is still found and rolled
// back, also when the journal file was replaced since the last look, and the
// descriptor goes with the last connection of its database.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "platform/kelvet/db.h"
#include "platform/kelvet/kelvet_test_util.h"

namespace Kelvet {
namespace {

constexpr int kRows = 200;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Rewrites the file's bytes in place (the same inode).
void Overwrite(const std::string& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

// The descriptors of this process that name `path`.
int DescriptorsOf(const std::string& path) {
  int count = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  while (dirent* entry = ::readdir(dir)) {
    char target[4096];
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
    if (n > 0 && std::string(target, static_cast<size_t>(n)) == path) ++count;
  }
  ::closedir(dir);
  return count;
}

class JournalProbesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Db db(path_, true, false);
    db.Exec("PRAGMA journal_mode=PERSIST");
    db.Exec("CREATE TABLE t(k INTEGER PRIMARY KEY, v BLOB)");
    const std::string insert = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                               std::to_string(kRows) + ") INSERT INTO t(v) SELECT zeroblob(1000) FROM n";
    db.Exec(insert.c_str());
  }

  // A reader as the engine opens one: read-write, so that it may roll back.
  std::unique_ptr<Db> OpenReader() {
    auto db = std::make_unique<Db>(path_, false, false);
    db->Exec("PRAGMA journal_mode=PERSIST");
    return db;
  }

  // The rows as first written; a reader that missed a hot journal sees
  // others (or a damaged file).
  static int OriginalRows(Db& db) {
    sqlite3_db_release_memory(db.Handle());  // read the file, not the cache
    Statement s(db, "SELECT count(*) FROM t WHERE v = zeroblob(1000)");
    EXPECT_TRUE(s.Step());
    return static_cast<int>(s.Int(0));
  }

  struct Files {
    std::string db, journal;
  };

  // The files a writer leaves when it dies in the middle of a transaction:
  // its cache is too small for the update, so pages of it reach the database
  // file after their old content went to the journal.
  Files CrashedWriterFiles() {
    Db writer(path_, false, false);
    writer.Exec("PRAGMA journal_mode=PERSIST");
    writer.Exec("PRAGMA cache_size=2");
    writer.Exec("BEGIN IMMEDIATE");
    writer.Exec("UPDATE t SET v = randomblob(1000)");
    Files crashed{ReadFile(path_), ReadFile(journal_)};
    writer.Exec("ROLLBACK");
    return crashed;
  }

  KelvetTest::TempDir dir_;
  const std::string path_ = dir_.Path() + "/t.db";
  const std::string journal_ = path_ + "-journal";
};

// A writer crashes while a reader is open and has looked at the journal
// before. Whether the hot journal is the same file or a new one at the same
// path, the reader's next transaction rolls it back.
TEST_F(JournalProbesTest, AReaderRollsBackAHotJournalLeftWhileItWasOpen) {
  for (const bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "journal replaced" : "journal kept");
    std::unique_ptr<Db> reader = OpenReader();
    ASSERT_EQ(OriginalRows(*reader), kRows);
    const Files crashed = CrashedWriterFiles();
    ASSERT_NE(crashed.journal[0], '\0') << "the journal is hot";
    ASSERT_NE(crashed.db, ReadFile(path_)) << "the writer changed the database file";

    Overwrite(path_, crashed.db);
    if (replaced) {
      // A new file: the reader's descriptor of the old one must not be read.
      ASSERT_EQ(::unlink(journal_.c_str()), 0);
      std::ofstream(journal_, std::ios::binary) << crashed.journal;
    } else {
      Overwrite(journal_, crashed.journal);
    }
    EXPECT_EQ(OriginalRows(*reader), kRows);
    EXPECT_EQ(ReadFile(journal_)[0], '\0') << "rolled back";
  }
}

// The connections of one database file share one descriptor of its journal
// between their transactions; it is closed with the last of them.
TEST_F(JournalProbesTest, TheJournalDescriptorGoesWithTheLastConnection) {
  std::unique_ptr<Db> first = OpenReader();
  std::unique_ptr<Db> second = OpenReader();
  EXPECT_EQ(OriginalRows(*first), kRows);
  EXPECT_EQ(OriginalRows(*second), kRows);
  EXPECT_EQ(DescriptorsOf(journal_), 1);
  first.reset();
  EXPECT_EQ(OriginalRows(*second), kRows);
  EXPECT_EQ(DescriptorsOf(journal_), 1);
  second.reset();
  EXPECT_EQ(DescriptorsOf(journal_), 0);
}

}  // namespace
}  // namespace Kelvet
