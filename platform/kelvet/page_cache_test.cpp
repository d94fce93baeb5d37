#include "platform/kelvet/page_cache.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "platform/kelvet/db.h"
#include "platform/kelvet/kelvet_test_util.h"

namespace Kelvet {
namespace {

constexpr uint64_t kKiB = 1024;
constexpr uint64_t kMiB = 1024 * kKiB;

class PageCacheTest : public KelvetTest::EngineTest {
 protected:
  void TearDown() override {
    remote_ar_set_global_page_cache_limit(process_, 0);
    KelvetTest::EngineTest::TearDown();
  }
};

// Each connection's cache is its share of the process bound, a power of two
// between 64 KiB and 64 MiB.
TEST_F(PageCacheTest, EachConnectionGetsItsShareOfTheBound) {
  struct Case {
    uint64_t limit;
    int connections;
    uint64_t each;
  };
  const Case cases[] = {
      {0, 1, 16 * kMiB},         // no bound
      {0, 500, 16 * kMiB},       // no bound, whatever is open
      {1024 * kMiB, 1, 64 * kMiB},
      {1024 * kMiB, 16, 64 * kMiB},
      {1024 * kMiB, 17, 32 * kMiB},  // 60.2 MiB, down to a power of two
      {1024 * kMiB, 200, 4 * kMiB},  // 5.1 MiB
      {1 * kMiB, 100, 64 * kKiB},    // 10 KiB, up to the least
      {100 * kKiB, 0, 64 * kKiB},    // nothing open yet: the whole bound
  };
  for (const Case& c : cases) {
    ASSERT_EQ(remote_ar_set_global_page_cache_limit(process_, c.limit), AR_OK);
    std::vector<std::unique_ptr<CacheShare>> open;
    for (int i = 0; i < c.connections; ++i) open.push_back(std::make_unique<CacheShare>());
    EXPECT_EQ(ConnectionCacheBytes(), c.each) << "limit " << c.limit << ", " << c.connections << " open";
  }
  EXPECT_EQ(remote_ar_set_global_page_cache_limit(nullptr, kMiB), AR_ERR_INVALID);
}

// What the server does at start, in this order: sets the bound, then opens a
// connection. Exits with 0 when SQLite keeps no memory statistics then.
[[noreturn]] void StartAndReportStatistics() {
  vqn_process* process = nullptr;
  vqn_process_alloc(&process);
  remote_ar_set_global_page_cache_limit(process, 1024 * kMiB);
  KelvetTest::TempDir dir;
  Db db{dir.Path() + "/t.db", true, false};
  db.Exec("CREATE TABLE t(k INTEGER PRIMARY KEY)");
  std::exit(sqlite3_memory_used() == 0 ? 0 : 1);
}

// SQLite's memory statistics take one lock of the whole process at every
// allocation: they must stay off although the bound is set before the first
// connection. Run in a fresh process, where SQLite has not started yet.
TEST(PageCacheStartTest, SettingTheBoundFirstLeavesSqliteMemoryStatisticsOff) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(StartAndReportStatistics(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace Kelvet
