#include "platform/kelvet/db.h"

#include <gtest/gtest.h>

#include "platform/kelvet/kelvet_test_util.h"

namespace Kelvet {
namespace {

class DbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_.Exec("CREATE TABLE t(k INTEGER PRIMARY KEY, v BLOB)");
    for (int64_t k = 1; k <= 3; ++k) Statement(db_, kInsert).Bind(1, k).Bind(2, std::string_view("x")).Run();
  }

  static constexpr const char* kInsert = "INSERT INTO t(k, v) VALUES(?1, ?2)";
  static constexpr const char* kSelect = "SELECT k FROM t WHERE k >= ?1 ORDER BY k";
  KelvetTest::TempDir dir_;
  Db db_{dir_.Path() + "/t.db", true, false};
};

// A statement reused from the cache starts from its first row and with no
// value bound from its previous use.
TEST_F(DbTest, AReusedStatementStartsAfresh) {
  {
    Statement s(db_, kSelect);
    s.Bind(1, int64_t{2});
    ASSERT_TRUE(s.Step());
    EXPECT_EQ(s.Int(0), 2);
  }
  Statement again(db_, kSelect);
  // The unbound parameter is NULL again: no row compares >= NULL.
  EXPECT_FALSE(again.Step());
}

// The count of a connection's content changes moves with every row it changes
// and with every change it takes back: equal counts mean that what it reads
// is as it was, also when a rollback took back what was read in between.
TEST_F(DbTest, ContentChangesMoveWithEveryWriteAndEveryRollback) {
  const int64_t start = db_.ContentChanges();
  db_.Exec("SELECT count(*) FROM t");
  EXPECT_EQ(db_.ContentChanges(), start) << "a read changes nothing";
  db_.Exec("DELETE FROM t WHERE k = 1");
  const int64_t deleted = db_.ContentChanges();
  EXPECT_GT(deleted, start);
  int64_t during = 0;
  {
    Transaction transaction(db_);
    Statement(db_, kInsert).Bind(1, int64_t{9}).Bind(2, std::string_view("y")).Run();
    during = db_.ContentChanges();
    EXPECT_GT(during, deleted);
  }  // rolled back: the table is as it was at `deleted`
  EXPECT_NE(db_.ContentChanges(), during);
  EXPECT_NE(db_.ContentChanges(), deleted) << "counts only grow";
  EXPECT_FALSE(Statement(db_, "SELECT 1 FROM t WHERE k = 9").Step());
}

// Two statements of one text in use at once step independently.
TEST_F(DbTest, StatementsOfOneTextCanNest) {
  Statement outer(db_, kSelect);
  outer.Bind(1, int64_t{1});
  std::vector<int64_t> pairs;
  while (outer.Step()) {
    Statement inner(db_, kSelect);
    inner.Bind(1, outer.Int(0));
    while (inner.Step()) pairs.push_back(outer.Int(0) * 10 + inner.Int(0));
  }
  EXPECT_EQ(pairs, (std::vector<int64_t>{11, 12, 13, 22, 23, 33}));
  // Both went back: the next user of the text still works.
  Statement after(db_, kSelect);
  after.Bind(1, int64_t{3});
  ASSERT_TRUE(after.Step());
  EXPECT_EQ(after.Int(0), 3);
}

// The engine turns SQLite's memory statistics off before its first connection:
// they would take one lock of the whole process at every allocation.
TEST_F(DbTest, SqliteKeepsNoMemoryStatistics) {
  Statement s(db_, kSelect);
  s.Bind(1, int64_t{1});
  ASSERT_TRUE(s.Step());
  EXPECT_EQ(sqlite3_memory_used(), 0);
  EXPECT_EQ(sqlite3_memory_highwater(0), 0);
}

}  // namespace
}  // namespace Kelvet
