/*
 * Runs the idle queues against fake connections that add their name to a shared list when closed,
 * so a whole order of closing can be compared at once. Times are plain numbers passed to Join, so
 * nothing here waits or reads a clock. One test takes a single queue through joins, leaves and
 * closes; the other checks that the choice among workers follows the oldest entry of their queues.
 */
#include "platform/http_engine/idle_connections.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using HttpEngine::IdleConnection;
using HttpEngine::IdleQueue;
using HttpEngine::IdleQueues;

// Notes its close in the shared list.
class FakeConnection final : public IdleConnection {
 public:
  FakeConnection(std::string name, std::vector<std::string>& closed) : name_(std::move(name)), closed_(closed) {}
  void CloseIdle() override { closed_.push_back(name_); }

 private:
  std::string name_;
  // A reference, so the list has to outlive the connection; the tests declare it first.
  std::vector<std::string>& closed_;
};

TEST(IdleQueueTest, ClosesInTheOrderConnectionsBecameIdleSkippingThoseThatLeft) {
  std::vector<std::string> closed;
  FakeConnection a("a", closed), b("b", closed), c("c", closed), d("d", closed);
  IdleQueue queue;
  EXPECT_EQ(queue.OldestSince(), IdleQueue::kNone);
  queue.Join(a, 10);
  queue.Join(b, 20);
  queue.Join(c, 30);
  queue.Join(a, 40);  // already queued: keeps its place and time
  queue.Leave(b);     // a request arrived
  queue.Leave(b);
  queue.Join(d, 50);
  queue.Join(b, 60);  // idle again: last
  EXPECT_EQ(queue.OldestSince(), 10);
  // Read after each close, so the first entry is the time of c (30), not of a.
  std::vector<std::int64_t> oldest;
  while (queue.CloseLongestIdle()) oldest.push_back(queue.OldestSince());
  EXPECT_EQ(closed, (std::vector<std::string>{"a", "c", "d", "b"}));
  EXPECT_EQ(oldest, (std::vector<std::int64_t>{30, 50, 60, IdleQueue::kNone}));
  // A closed connection has left: leaving again changes nothing.
  queue.Leave(a);
  EXPECT_FALSE(queue.CloseLongestIdle());
}

TEST(IdleQueuesTest, TheWorkerWithTheLongestIdleConnectionIsChosen) {
  std::vector<std::string> closed;
  FakeConnection a("a", closed), b("b", closed), c("c", closed);
  IdleQueues queues(3);
  EXPECT_FALSE(queues.LongestIdleWorker());
  queues.Of(2).Join(a, 30);
  queues.Of(1).Join(b, 20);
  queues.Of(1).Join(c, 40);
  // Worker 1 wins through b (20 against 30); its later c plays no part yet.
  EXPECT_EQ(queues.LongestIdleWorker(), 1u);
  queues.Of(1).Leave(b);
  EXPECT_EQ(queues.LongestIdleWorker(), 2u);  // c (40) is idle shorter than a (30)
  queues.Of(2).Leave(a);
  queues.Of(1).Leave(c);
  EXPECT_FALSE(queues.LongestIdleWorker());
}

}  // namespace
