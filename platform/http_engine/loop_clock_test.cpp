#include "platform/http_engine/loop_clock.h"

#include <gtest/gtest.h>

namespace {

using HttpEngine::LoopClock;
using HttpEngine::SteadyMilliseconds;

// Waits until the steady clock has moved past `reading`.
void WaitPast(std::int64_t reading) {
  while (SteadyMilliseconds() <= reading) {
  }
}

TEST(LoopClockTest, InALoopAPassKeepsOneReadingAndANewPassReadsAgain) {
  LoopClock::Scope scope;
  const std::int64_t first = LoopClock::Now();
  WaitPast(first);
  EXPECT_EQ(LoopClock::Now(), first);  // same pass: the cached reading

  LoopClock::NewPass();
  const std::int64_t before = SteadyMilliseconds();
  EXPECT_GE(LoopClock::Now(), before);  // a fresh reading
  EXPECT_GT(before, first);
}

TEST(LoopClockTest, OutsideALoopEveryCallReadsTheClock) {
  {
    LoopClock::Scope scope;
    static_cast<void>(LoopClock::Now());
  }
  const std::int64_t first = LoopClock::Now();
  WaitPast(first);
  EXPECT_GT(LoopClock::Now(), first);
}

}  // namespace
