/*
 * Checks the gate's count and event together, using short sleeps to show that a thread is still
 * held back.
 */
#include "concurrency/waiters_counter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/disposable.h"

namespace AppBackup::Concurrency {
namespace {

TEST(WaitersCounterTest, ReleaseWithoutWaitersReturnsAtOnce) {
  WaitersCounter counter;
  counter.ReleaseAll();
  try {
    counter.Wait();
    FAIL();
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetCode(), kErrorAssertion);
    EXPECT_STREQ(error.GetTextField("Expression"), "WaitersCount > 0");
  }
  // Wait throws before it subtracts. A count of -1 would keep this call looping forever, because
  // it runs until the count is exactly 0.
  counter.ReleaseAll();  // the count stayed 0
}

TEST(WaitersCounterTest, ReleaseBetweenRegistrationAndWaitIsNotLost) {
  WaitersCounter counter;
  counter.AddWaiter();
  std::atomic<bool> released{false};
  std::thread releaser([&] {
    counter.ReleaseAll();  // returns only after the Wait below has passed
    released = true;
  });
  // Gives the releaser time to run; with one waiter registered it must still be looping.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(released.load());
  counter.Wait();
  releaser.join();
  EXPECT_TRUE(released.load());
}

TEST(WaitersCounterTest, OneReleaseLetsEveryWaiterPassAndANewWaiterClosesTheGate) {
  WaitersCounter counter;
  std::atomic<int> passed{0};
  // Both are registered before any thread starts, so the release finds a count of 2 and cannot
  // return early.
  counter.AddWaiter();
  counter.AddWaiter();
  std::thread a([&] {
    counter.Wait();
    ++passed;
  });
  std::thread b([&] {
    counter.Wait();
    ++passed;
  });
  counter.ReleaseAll();  // returns once both have deregistered
  a.join();
  b.join();
  EXPECT_EQ(passed.load(), 2);

  // The count is back at 0, so this is a first waiter again and closes the gate that the release
  // left open.
  counter.AddWaiter();
  std::atomic<bool> through{false};
  std::thread c([&] {
    counter.Wait();
    through = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(through.load());
  counter.ReleaseAll();
  c.join();
  EXPECT_TRUE(through.load());
}

}  // namespace
}  // namespace AppBackup::Concurrency
