/*
 * Checks that a Wait at count 0 blocks until a Signal, and that a negative start count throws with
 * a POSIX reason.
 */
#include "common/semaphore.h"

#include <gtest/gtest.h>

#include <atomic>

#include "common/error.h"
#include "common/thread.h"

namespace Common {
namespace {

struct Taker {
  Semaphore* semaphore;
  std::atomic<bool> taken{false};
};

std::int32_t TakeOne(void* argument) {
  auto* taker = static_cast<Taker*>(argument);
  taker->semaphore->Wait();
  // Set after Wait has returned, so a true value proves that the count was taken.
  taker->taken = true;
  return 0;
}

TEST(SemaphoreTest, WaitBlocksAtZeroUntilSignal) {
  Semaphore semaphore(2);
  semaphore.Wait();
  semaphore.Wait();
  Taker taker{&semaphore};
  Thread third(TakeOne, &taker);
  // The two Waits above used up the count of 2, so the thread must still be blocked when this wait
  // times out.
  EXPECT_FALSE(third.WaitFor(100));
  EXPECT_FALSE(taker.taken.load());
  semaphore.Signal();
  third.Wait();
  EXPECT_TRUE(taker.taken.load());
}

TEST(SemaphoreTest, InvalidInitialCountThrows) {
  try {
    Semaphore semaphore(-1);
    FAIL() << "no error";
  } catch (const Error& error) {
    EXPECT_EQ(error.GetCode(), 0x14u);
    EXPECT_EQ(error.GetReason().GetCode(), kErrorPosix);
    EXPECT_STREQ(error.GetLocation().function, "Semaphore");
  }
}

}  // namespace
}  // namespace Common
