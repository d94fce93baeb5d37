/*
 * Checks that Wait returns after a success reported by a second thread, and throws a failure that
 * was reported before the wait began.
 */
#include "http/waiting_handler.h"

#include <gtest/gtest.h>

#include <thread>

namespace Http::Async {
namespace {

TEST(WaitingHandlerTest, WaitsForACompletionFromAnotherThread) {
  WaitingHandler handler;
  std::thread worker([&] { handler.OnComplete(Common::Error()); });
  handler.Wait();
  worker.join();
  EXPECT_TRUE(handler.GetError().IsSuccess());
}

TEST(WaitingHandlerTest, RaisesTheReportedFailure) {
  WaitingHandler handler;
  // Completing before Wait works because the event stays set until a wait consumes it.
  handler.OnComplete(Common::Error(0x2A00003, "failed", ERROR_LOCATION));
  try {
    handler.Wait();
    FAIL() << "the failure must be raised";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetCode(), 0x2A00003u);
  }
}

}  // namespace
}  // namespace Http::Async
