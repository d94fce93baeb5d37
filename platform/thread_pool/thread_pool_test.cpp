/*
 * Checks handles and their errors against real threads: closing while the thread runs, a thread
 * that waits for itself, and creation without an entry. Gate and SelfWait objects live on the
 * test's stack and are shared with the thread, so the test must outlast the thread's last use of
 * them.
 */
#include "platform/thread_pool/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

struct Gate {
  std::atomic<bool> open{false};
  std::atomic<bool> finished{false};
};

std::int32_t WaitAtGate(void* argument) {
  auto* gate = static_cast<Gate*>(argument);
  while (!gate->open.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The last touch of the gate: once the test sees this, the gate may go out of scope.
  gate->finished = true;
  return 11;
}

TEST(ThreadPoolTest, ClosingAHandleDoesNotJoin) {
  Gate gate;
  ThreadPoolHandle handle = ThreadPoolCreateThread(WaitAtGate, &gate, kThreadPoolPriorityNormal);
  ASSERT_NE(handle, nullptr);
  ThreadPoolCloseThread(handle);  // returns while the thread still waits
  EXPECT_FALSE(gate.finished.load());
  // Opened only after the close, so a close that joined would never return.
  gate.open = true;
  for (int i = 0; i < 5000 && !gate.finished.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(gate.finished.load());
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let it drop its share
}

// Apart from `handle`, the fields are plain: the test reads them only after its wait has joined
// the thread.
struct SelfWait {
  std::atomic<ThreadPoolHandle> handle{nullptr};
  std::uint32_t errorSize = 0;
  std::vector<unsigned char> small, error;
  int smallRead = -1, read = -1;
};

std::int32_t WaitForItself(void* argument) {
  auto* state = static_cast<SelfWait*>(argument);
  while (!state->handle.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ThreadPoolInfiniteWaitForThreadExit(state->handle, &state->errorSize);
  if (state->errorSize == 0) return 1;
  // One byte short on purpose: the refused read must leave the error for the second.
  state->small.resize(state->errorSize - 1);
  state->smallRead = ThreadPoolReadError(state->handle, state->small.data(), state->errorSize - 1);
  state->error.resize(state->errorSize);
  state->read = ThreadPoolReadError(state->handle, state->error.data(), state->errorSize);
  return 0;
}

TEST(ThreadPoolTest, ErrorsAreHandedOverInTheSerialisedForm) {
  SelfWait state;
  ThreadPoolHandle handle = ThreadPoolCreateThread(WaitForItself, &state, kThreadPoolPriorityNormal);
  ASSERT_NE(handle, nullptr);
  // The thread polls for this, as the handle is known only once creation has returned.
  state.handle = handle;
  std::uint32_t errorSize = 0;
  ThreadPoolInfiniteWaitForThreadExit(handle, &errorSize);
  EXPECT_EQ(errorSize, 0u);
  EXPECT_EQ(ThreadPoolGetExitCode(handle, &errorSize), 0);
  EXPECT_EQ(state.smallRead, 0);  // too small a buffer: kept
  EXPECT_EQ(state.read, 1);
  ASSERT_GE(state.error.size(), 5u);
  EXPECT_EQ(state.error[0], 0x01);                                           // version
  // Low byte first: F1 | FF << 8 gives 0xFFF1.
  EXPECT_EQ(state.error[1] | state.error[2] << 8, 0xFFF1);                   // the POSIX record code
  EXPECT_EQ(ThreadPoolReadError(handle, state.error.data(), errorSize), 0);  // nothing pending any more
  ThreadPoolCloseThread(handle);
}

TEST(ThreadPoolTest, CreationWithoutEntryFails) {
  EXPECT_EQ(ThreadPoolCreateThread(nullptr, nullptr, kThreadPoolPriorityNormal), nullptr);
}

}  // namespace
