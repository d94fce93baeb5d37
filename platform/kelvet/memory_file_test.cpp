#include "platform/kelvet/memory_file.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/kelvet/db.h"
#include "platform/kelvet/kelvet_test_util.h"

namespace Kelvet {
namespace {

// A memory file opened as SQLite opens one, closed at the end.
class OpenFile {
 public:
  explicit OpenFile(int flags = SQLITE_OPEN_TEMP_JOURNAL)
      : space_(MemoryFileBytes()), file_(reinterpret_cast<sqlite3_file*>(space_.data())) {
    EXPECT_EQ(OpenMemoryFile(file_, flags), SQLITE_OK);
  }
  ~OpenFile() { file_->pMethods->xClose(file_); }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;

  int Write(const std::string& bytes, sqlite3_int64 offset) {
    return file_->pMethods->xWrite(file_, bytes.data(), static_cast<int>(bytes.size()), offset);
  }
  // The bytes read, and the answer of the read.
  std::pair<std::string, int> Read(int amount, sqlite3_int64 offset) {
    std::string bytes(static_cast<std::size_t>(amount), '?');
    const int rc = file_->pMethods->xRead(file_, bytes.data(), amount, offset);
    return {bytes, rc};
  }
  int Truncate(sqlite3_int64 size) { return file_->pMethods->xTruncate(file_, size); }
  sqlite3_int64 Size() {
    sqlite3_int64 size = -1;
    EXPECT_EQ(file_->pMethods->xFileSize(file_, &size), SQLITE_OK);
    return size;
  }

 private:
  std::vector<std::max_align_t> space_;
  sqlite3_file* file_;
};

std::string Zeros(std::size_t n) { return std::string(n, '\0'); }

TEST(MemoryFileTest, ReadsAndWritesAsAFileDoes) {
  constexpr sqlite3_int64 kBlock = 64 << 10;
  OpenFile file;
  EXPECT_EQ(file.Size(), 0);
  EXPECT_EQ(file.Read(4, 0), std::make_pair(Zeros(4), SQLITE_IOERR_SHORT_READ));
  ASSERT_EQ(file.Write("abcdef", 0), SQLITE_OK);
  // Across the end of the first block, with a gap before it.
  ASSERT_EQ(file.Write("0123456789", kBlock - 4), SQLITE_OK);
  EXPECT_EQ(file.Size(), kBlock + 6);
  struct Case {
    int amount;
    sqlite3_int64 offset;
    std::string bytes;
    int rc;
  };
  const Case cases[] = {
      {6, 0, "abcdef", SQLITE_OK},
      {4, 6, Zeros(4), SQLITE_OK},  // the gap reads as zeros
      {10, kBlock - 4, "0123456789", SQLITE_OK},
      {8, kBlock + 2, "6789" + Zeros(4), SQLITE_IOERR_SHORT_READ},
      {3, kBlock + 100, Zeros(3), SQLITE_IOERR_SHORT_READ},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    EXPECT_EQ(file.Read(c.amount, c.offset), std::make_pair(c.bytes, c.rc));
  }
  // Shrunk, then grown again by a truncation and by a write past the end:
  // what was cut off never comes back.
  ASSERT_EQ(file.Truncate(2), SQLITE_OK);
  EXPECT_EQ(file.Size(), 2);
  ASSERT_EQ(file.Truncate(4), SQLITE_OK);
  EXPECT_EQ(file.Read(4, 0), std::make_pair("ab" + Zeros(2), SQLITE_OK));
  ASSERT_EQ(file.Write("Z", kBlock), SQLITE_OK);
  EXPECT_EQ(file.Read(6, kBlock - 5), std::make_pair(Zeros(5) + "Z", SQLITE_OK));
  EXPECT_EQ(file.Size(), kBlock + 1);
}

// A statement journal written from its start again holds only what is
// written after that; another temporary file keeps its bytes.
TEST(MemoryFileTest, AStatementJournalStartsAfreshWhenWrittenFromItsStart) {
  constexpr sqlite3_int64 kBlock = 64 << 10;
  for (const int flags : {SQLITE_OPEN_SUBJOURNAL, SQLITE_OPEN_TEMP_JOURNAL}) {
    SCOPED_TRACE(flags);
    const bool journal = flags == SQLITE_OPEN_SUBJOURNAL;
    OpenFile file(flags);
    ASSERT_EQ(file.Write(std::string(3 * kBlock, 'x'), 0), SQLITE_OK);
    ASSERT_EQ(file.Write("again", 0), SQLITE_OK);
    EXPECT_EQ(file.Size(), journal ? 5 : 3 * kBlock);
    EXPECT_EQ(file.Read(7, 0), journal ? std::make_pair("again" + Zeros(2), SQLITE_IOERR_SHORT_READ)
                                       : std::make_pair(std::string("againxx"), SQLITE_OK));
    // Written past the blocks it kept, it reads back what was written there.
    ASSERT_EQ(file.Write("far", 2 * kBlock + 10), SQLITE_OK);
    EXPECT_EQ(file.Read(6, 2 * kBlock + 7), std::make_pair((journal ? Zeros(3) : "xxx") + "far", SQLITE_OK));
  }
}

TEST(MemoryFileTest, TemporaryFilesAreThoseWithoutNameOrOfATemporaryKind) {
  struct Case {
    const char* name;
    int flags;
    bool temporary;
  };
  const Case cases[] = {
      {nullptr, SQLITE_OPEN_READWRITE | SQLITE_OPEN_DELETEONCLOSE, true},
      {"/a/x-journal", SQLITE_OPEN_SUBJOURNAL, true},
      {"/a/etilqs_1", SQLITE_OPEN_TEMP_JOURNAL, true},
      {"/a/etilqs_2", SQLITE_OPEN_TRANSIENT_DB, true},
      {"/a/etilqs_3", SQLITE_OPEN_TEMP_DB, true},
      {"/a/x.orkx", SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_READWRITE, false},
      {"/a/x.orkx-journal", SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_READWRITE, false},
      {"/a/x.orkx-mj01", SQLITE_OPEN_SUPER_JOURNAL, false},
      {"/a/x.orkx-wal", SQLITE_OPEN_WAL, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsTemporaryFile(c.name, c.flags), c.temporary) << (c.name ? c.name : "(no name)");
  }
}

std::size_t OpenDescriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

std::string Contents(Db& db) {
  std::string text;
  Statement s(db, "SELECT k, v FROM t ORDER BY k");
  while (s.Step()) text += std::to_string(s.Int(0)) + "=" + std::to_string(s.Int(1)) + ";";
  return text;
}

// A connection of the engine keeps its statement journals and sorter runs in
// memory files: savepoints far larger than a block roll back every page, a
// later smaller savepoint reads back only its own pages, and no temporary
// file is opened.
TEST(MemoryFileTest, SavepointsAndSortsOfAConnectionStayInMemory) {
  KelvetTest::TempDir dir;
  Db db(dir.Path() + "/t.db", true, false);
  db.Exec("PRAGMA page_size=16384");
  db.Exec("PRAGMA cache_size=8");  // sorts spill into runs
  db.Exec("CREATE TABLE t(k INTEGER PRIMARY KEY, v INTEGER, pad BLOB)");
  db.Exec("BEGIN");
  db.Exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
      "INSERT INTO t SELECT i, i, zeroblob(1000) FROM n");
  const std::string inserted = Contents(db);
  const std::size_t descriptors = OpenDescriptors();

  db.Exec("SAVEPOINT big");
  db.Exec("UPDATE t SET v = -v, pad = randomblob(1000)");  // every page, about 2 MiB of journal
  EXPECT_EQ(OpenDescriptors(), descriptors);
  db.Exec("ROLLBACK TO big");
  db.Exec("RELEASE big");
  EXPECT_EQ(Contents(db), inserted);

  db.Exec("SAVEPOINT small");
  db.Exec("UPDATE t SET v = 7 WHERE k <= 3");
  db.Exec("ROLLBACK TO small");
  db.Exec("RELEASE small");
  EXPECT_EQ(Contents(db), inserted);

  {
    Statement sorted(db, "SELECT v FROM t ORDER BY pad, v DESC");  // no index: a sort
    int rows = 0;
    while (sorted.Step()) ++rows;
    EXPECT_EQ(rows, 2000);
    EXPECT_EQ(OpenDescriptors(), descriptors);
  }
  db.Exec("COMMIT");
  EXPECT_EQ(Contents(db), inserted);
}

}  // namespace
}  // namespace Kelvet
