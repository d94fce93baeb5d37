/*
 * Checks which worker WorkerLoads picks for a new client and how shares keep its counts. One test
 * loads the workers from a table and compares choice and total; the other follows a share through
 * moves. All runs on one thread, so the counts can be compared exactly.
 */
#include "platform/http_engine/worker_loads.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using HttpEngine::WorkerLoads;

// Gives each worker `counts[i]` connections; the shares live as long as the result.
std::vector<WorkerLoads::Share> Load(WorkerLoads& loads, const std::vector<int>& counts) {
  std::vector<WorkerLoads::Share> shares;
  for (std::size_t worker = 0; worker < counts.size(); ++worker) {
    for (int i = 0; i < counts[worker]; ++i) shares.push_back(loads.Take(worker));
  }
  return shares;
}

TEST(WorkerLoadsTest, AClientStaysWithItsAccepterUnlessAnotherWorkerServesClearlyFewer) {
  struct Case {
    std::string name;
    std::vector<int> counts;
    std::size_t accepter;
    std::size_t expected;
  };
  // 5 against 3 differs by 2, not more than kSlack, so the client stays; 6 against 3 hands it
  // over. In the first burst three workers tie at 0, and the strict comparison in Choose keeps the
  // lowest index, 1.
  const std::vector<Case> cases = {
      {"one worker", {7}, 0, 0},
      {"all even", {3, 3, 3, 3}, 2, 2},
      {"fewer by the slack only", {5, 3, 4, 5}, 0, 0},
      {"fewer by more than the slack", {6, 3, 4, 6}, 3, 1},
      {"the least loaded of several", {9, 4, 2, 5}, 0, 2},
      {"the accepter is the least loaded", {0, 9, 9, 9}, 0, 0},
      {"a first burst", {3, 0, 0, 0}, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkerLoads loads(c.counts.size());
    // Held in a variable because a discarded result would release its shares before Choose reads
    // the counts.
    const auto shares = Load(loads, c.counts);
    EXPECT_EQ(loads.Choose(c.accepter), c.expected);
    int total = 0;
    for (int count : c.counts) total += count;
    EXPECT_EQ(loads.Total(), static_cast<std::size_t>(total));
  }
}

TEST(WorkerLoadsTest, AShareCountsUntilItEndsAndMovesWithItsConnection) {
  WorkerLoads loads(2);
  {
    WorkerLoads::Share first = loads.Take(1);
    EXPECT_EQ(loads.Count(1), 1);
    WorkerLoads::Share moved(std::move(first));
    EXPECT_EQ(loads.Count(1), 1);
    std::optional<WorkerLoads::Share> assigned;
    assigned.emplace(loads.Take(0));
    *assigned = std::move(moved);  // the share of worker 0 ends, worker 1's moves
    EXPECT_EQ(loads.Count(0), 0);
    EXPECT_EQ(loads.Count(1), 1);
  }
  // Only `assigned` still held a count at the block's end; the moved-from shares release nothing.
  EXPECT_EQ(loads.Count(0), 0);
  EXPECT_EQ(loads.Count(1), 0);
}

}  // namespace
