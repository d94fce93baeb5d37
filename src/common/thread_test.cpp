/*
 * Exercises both kinds of thread, the POSIX one and the pool one, through their accessors. Small
 * entry functions report back through the argument pointer, and events hold a thread at a known
 * point so that the running and the finished state can each be checked. What a thread writes is
 * read only after a wait or through an atomic. Some tests provoke assertion reports on purpose and
 * look for the expression text in a recorder.
 */
#include "common/thread.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <string>

#include "common/common_test_util.h"
#include "common/error.h"
#include "common/event.h"

namespace Common {
namespace {

using Testing::AssertRecorder;

using Testing::NowMs;

std::int32_t ReturnFive(void*) { return 5; }

// Waits until the event in `argument` is set, then returns 7.
std::int32_t WaitForRelease(void* argument) {
  // The event belongs to the test, which must keep it alive until the thread has ended.
  static_cast<Event*>(argument)->Wait();
  return 7;
}

// Sleeps in short steps (each a cancellation point) until told to stop.
std::int32_t SleepUntilStopped(void* argument) {
  auto* stop = static_cast<std::atomic<bool>*>(argument);
  while (!stop->load()) SleepMilliseconds(5);
  return 1;
}

// The SigBlk mask of the calling thread, as the kernel reports it.
std::uint64_t BlockedSignalsOfThisThread() {
  // The signal mask belongs to a thread, not to the process, so the path names the calling
  // thread's own task.
  const std::string path = "/proc/self/task/" + std::to_string(syscall(SYS_gettid)) + "/status";
  std::ifstream status(path);
  std::string line;
  while (std::getline(status, line)) {
    // "SigBlk:" is 7 characters long; the rest of the line is the mask in hexadecimal.
    if (line.rfind("SigBlk:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16);
  }
  // An empty mask makes IsFullMask fail, so an unreadable status file cannot pass for a full mask.
  return 0;
}

std::int32_t ReportBlockedSignals(void* argument) {
  *static_cast<std::uint64_t*>(argument) = BlockedSignalsOfThisThread();
  return 0;
}

// Every signal that a thread can block: all but SIGKILL, SIGSTOP and the two
// that the C library reserves for itself (32, 33).
bool IsFullMask(std::uint64_t mask) {
  for (int signal = 1; signal <= 64; ++signal) {
    if (signal == SIGKILL || signal == SIGSTOP || signal == 32 || signal == 33) continue;
    // Signal n is bit n - 1: signal 10 is tested with 1 << 9 = 0x200.
    if (!(mask & (std::uint64_t{1} << (signal - 1)))) return false;
  }
  return true;
}

TEST(ThreadTest, NewThreadsStartWithEverySignalBlocked) {
  std::uint64_t own = 0;
  Thread thread(ReportBlockedSignals, &own);
  thread.Wait();
  EXPECT_TRUE(IsFullMask(own)) << std::hex << own;

  std::uint64_t pooled = 0;
  auto accessor = CreateThread(ReportBlockedSignals, &pooled, kThreadPriorityNormal);
  accessor->Wait();
  EXPECT_TRUE(IsFullMask(pooled)) << std::hex << pooled;

  // The creator's own mask is left as it was.
  sigset_t current;
  // With a null new set the call changes nothing and only reads the current mask.
  pthread_sigmask(SIG_BLOCK, nullptr, &current);
  EXPECT_FALSE(sigismember(&current, SIGUSR2));
}

TEST(ThreadTest, ExitCodeAndIdAfterWaitFor) {
  Thread thread(ReturnFive, nullptr);
  EXPECT_NE(thread.GetId(), ThreadId{});
  // A true result also joins the thread and clears its handle, which is why the id is zero
  // afterwards and the later Wait has nothing to do.
  EXPECT_TRUE(thread.WaitFor(1000));
  EXPECT_EQ(thread.GetExitCode(), 5);
  EXPECT_EQ(thread.GetId(), ThreadId{});
  thread.Wait();  // returns at once
}

TEST(ThreadTest, WaitForTimesOutWhileTheThreadRuns) {
  Event release(true, false);
  Thread thread(WaitForRelease, &release);
  // With 0 the finished flag is read once, without any waiting.
  EXPECT_FALSE(thread.WaitFor(0));
  const std::int64_t start = NowMs();
  EXPECT_FALSE(thread.WaitFor(150));
  EXPECT_GE(NowMs() - start, 150);
  // The exit code starts at -1 and is stored only after the entry function returns.
  EXPECT_EQ(thread.GetExitCode(), -1);
  EXPECT_NE(thread.GetId(), ThreadId{});  // still running, not joined
  release.Set();
  EXPECT_TRUE(thread.WaitFor(Event::kInfinite));
  EXPECT_EQ(thread.GetExitCode(), 7);
}

TEST(ThreadTest, TerminateEndsARunningThread) {
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer fails its own stack check while a cancelled thread
  // unwinds (google/sanitizers#1399); the plain and ThreadSanitizer builds run it.
  GTEST_SKIP() << "thread cancellation is not supported under AddressSanitizer";
#endif
  std::atomic<bool> stop{false};
  Thread thread(SleepUntilStopped, &stop);
  // The stop flag stays false, so only the cancellation can end the loop. It takes effect at a
  // cancellation point such as the sleep, even if it was requested before the thread got that far.
  thread.Terminate();
  EXPECT_EQ(thread.GetExitCode(), -1);
  EXPECT_EQ(thread.GetId(), ThreadId{});
  // Unwinding marked the thread finished, and the join inside Terminate has already cleared the
  // handle.
  EXPECT_TRUE(thread.WaitFor(0));
  thread.Wait();
}

std::int32_t ReportTaskIdAndReturnFive(void* argument) {
  static_cast<std::atomic<long>*>(argument)->store(syscall(SYS_gettid));
  return 5;
}

TEST(ThreadTest, TerminateOnAFinishedThreadChangesNothing) {
  std::atomic<long> task{0};
  Thread thread(ReportTaskIdAndReturnFive, &task);
  // The kernel task is gone (though not joined) only after the hand-over.
  for (int i = 0; i < 5000; ++i) {
    const long id = task.load();
    // An id of 0 means the thread has not reported yet. Once its /proc entry is gone the finished
    // flag must be set, so Terminate takes its early return. The loop gives up after 5000 steps of
    // 1 ms.
    if (id != 0 && access(("/proc/self/task/" + std::to_string(id)).c_str(), F_OK) != 0) break;
    SleepMilliseconds(1);
  }
  thread.Terminate();
  // Terminate neither cancelled nor joined here, so the handle remains and the owner still has to
  // wait.
  EXPECT_NE(thread.GetId(), ThreadId{});
  thread.Wait();
  EXPECT_EQ(thread.GetExitCode(), 5);
  EXPECT_EQ(thread.GetId(), ThreadId{});
}

// Lets a thread reach its own Thread object. The constructor starts the thread before the test can
// store the pointer, so the entry function waits for `started` and only then reads `self`.
struct SelfTerminating {
  Event started{true, false};
  std::atomic<Thread*> self{nullptr};
  std::atomic<bool> afterTerminate{false};
};

std::int32_t TerminateSelf(void* argument) {
  auto* state = static_cast<SelfTerminating*>(argument);
  state->started.Wait();
  state->self.load()->Terminate();
  // Not reached: Terminate on the calling thread leaves through pthread_exit.
  state->afterTerminate = true;
  return 3;
}

TEST(ThreadTest, ThreadCanTerminateItself) {
  SelfTerminating state;
  Thread thread(TerminateSelf, &state);
  state.self = &thread;
  state.started.Set();
  // The thread has only exited; the join is still the owner's task.
  thread.Wait();
  EXPECT_FALSE(state.afterTerminate.load());
  EXPECT_EQ(thread.GetExitCode(), -1);
}

TEST(ThreadTest, WaitOnItselfIsReported) {
  AssertRecorder recorder;
  SelfTerminating state;
  struct Local {
    static std::int32_t Entry(void* argument) {
      auto* s = static_cast<SelfTerminating*>(argument);
      s->started.Wait();
      s->self.load()->Wait();  // reported, returns at once
      return 4;
    }
  };
  Thread thread(Local::Entry, &state);
  state.self = &thread;
  state.started.Set();
  // Only the call from inside was refused. The owner's wait works as usual and finds the normal
  // exit code 4.
  EXPECT_TRUE(thread.WaitFor(5000));
  EXPECT_EQ(thread.GetExitCode(), 4);
  EXPECT_TRUE(AssertRecorder::Saw("Data->Handle != pthread_self()"));
}

TEST(ThreadTest, DestroyingWithoutWaitDetachesTheThread) {
  AssertRecorder recorder;
  // Keeps the thread blocked while its Thread object is destroyed, so the destructor is certain to
  // find an unjoined handle.
  auto release = std::make_unique<Event>(true, false);
  Event finished(true, false);
  struct Args {
    Event* release;
    Event* finished;
  } args{release.get(), &finished};
  struct Local {
    static std::int32_t Entry(void* argument) {
      auto* a = static_cast<Args*>(argument);
      a->release->Wait();
      a->finished->Set();
      return 0;
    }
  };
  { Thread thread(Local::Entry, &args); }
  EXPECT_TRUE(AssertRecorder::Saw("!Data->Handle && \"Wait() not called for destroying thread.\""));
  // The thread can still run on because the destructor dropped only its own reference to the
  // shared block; the thread holds the other.
  release->Set();
  EXPECT_TRUE(finished.Wait(5000));  // still ran to its end on its own
  SleepMilliseconds(20);             // let it drop the block
}

TEST(ThreadTest, PriorityUnderTheDefaultPolicyReadsLowest) {
  Event release(true, false);
  Thread thread(WaitForRelease, &release);
  thread.SetPriority(kThreadPriorityHighest);  // time-sharing: minimum == maximum
  // The default policy has the range 0 to 0. The lowest level is tested first, so priority 0 reads
  // as lowest whatever was set.
  EXPECT_EQ(thread.GetPriority(), kThreadPriorityLowest);
  release.Set();
  thread.Wait();
  AssertRecorder recorder;
  thread.SetPriority(kThreadPriorityNormal);
  // After the join there is no handle: the setter and the getter both report, and the getter falls
  // back to normal.
  EXPECT_EQ(thread.GetPriority(), kThreadPriorityNormal);
  EXPECT_TRUE(AssertRecorder::Saw("Data->Handle"));
}

TEST(ThreadTest, PriorityUnderARealTimePolicy) {
  Event release(true, false);
  Thread thread(WaitForRelease, &release);
  sched_param parameter{};
  parameter.sched_priority = sched_get_priority_min(SCHED_RR);
  // SetPriority keeps the thread's policy and moves only within its range, so the test must switch
  // the policy itself. The id stays valid because the thread is held by the event.
  if (pthread_setschedparam(thread.GetId(), SCHED_RR, &parameter) != 0) {
    release.Set();
    // The thread must be joined before the skip leaves the test, or the Thread destructor would
    // report it.
    thread.Wait();
    GTEST_SKIP() << "no permission for a real-time policy";
  }
  thread.SetPriority(kThreadPriorityHighest);
  EXPECT_EQ(thread.GetPriority(), kThreadPriorityHighest);
  thread.SetPriority(kThreadPriorityBelowNormal);
  // On Linux the range is 1 to 99, so the middle is 50 and this level sets 49, which reads back as
  // below normal.
  EXPECT_EQ(thread.GetPriority(), kThreadPriorityBelowNormal);
  thread.SetPriority(kThreadPriorityLowest);
  EXPECT_EQ(thread.GetPriority(), kThreadPriorityLowest);
  release.Set();
  thread.Wait();
}

// Atomic because a signal handler changes it while the test's thread may be anywhere in its code.
std::atomic<int> g_interruptions{0};
void CountInterruption(int) { ++g_interruptions; }

std::int32_t InterruptMainThread(void* argument) {
  // Gives the main thread time to enter its 300 ms sleep, so that the signal lands in the middle
  // of it.
  SleepMilliseconds(50);
  // Aimed at one thread. The sender has all signals blocked itself and could not take it.
  pthread_kill(*static_cast<pthread_t*>(argument), SIGUSR1);
  return 0;
}

TEST(ThreadTest, InterruptedSleepGoesOnToTheEnd) {
  g_interruptions = 0;
  struct sigaction action {};
  struct sigaction old {};
  action.sa_handler = CountInterruption;
  sigaction(SIGUSR1, &action, &old);
  pthread_t self = pthread_self();
  Thread interrupter(InterruptMainThread, &self);
  const std::int64_t start = NowMs();
  SleepMilliseconds(300);
  const std::int64_t elapsed = NowMs() - start;
  // Joined before the old handler comes back: a SIGUSR1 arriving under the default action would
  // end the process.
  interrupter.Wait();
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_EQ(g_interruptions.load(), 1);
  EXPECT_GE(elapsed, 300);
}

TEST(ThreadTest, ProcessorCountIsPositive) { EXPECT_GT(GetProcessorCount(), 0); }

struct PoolReport {
  ThreadId id{};
};

std::int32_t ReportId(void* argument) {
  static_cast<PoolReport*>(argument)->id = GetCurrentThreadId();
  return 9;
}

TEST(PoolThreadTest, RunsTheEntryAndReportsItsState) {
  PoolReport report;
  auto thread = CreateThread(ReportId, &report, kThreadPriorityNormal);
  // Taken while the accessor is open, to compare with the id that the thread itself reports.
  const ThreadId id = thread->GetId();
  EXPECT_TRUE(thread->WaitFor(5000));
  EXPECT_TRUE(pthread_equal(report.id, id));
  EXPECT_EQ(thread->GetExitCode(), 9);
  EXPECT_EQ(thread->GetPriority(), kThreadPriorityNormal);
  thread->Wait();  // again: returns at once
}

TEST(PoolThreadTest, WaitForTimesOutWhileRunning) {
  Event release(true, false);
  auto thread = CreateThread(WaitForRelease, &release, kThreadPriorityNormal);
  EXPECT_FALSE(thread->WaitFor(0));
  EXPECT_FALSE(thread->WaitFor(50));
  EXPECT_EQ(thread->GetExitCode(), -1);
  release.Set();
  thread->Wait();
  EXPECT_EQ(thread->GetExitCode(), 7);
}

TEST(PoolThreadTest, TerminateAndSetPriorityAreNotSupported) {
  AssertRecorder recorder;
  Event release(true, false);
  auto thread = CreateThread(WaitForRelease, &release, kThreadPriorityNormal);
  thread->Terminate();
  thread->SetPriority(kThreadPriorityHighest);
  // One report for each of the two calls, and neither has any other effect on the thread.
  EXPECT_EQ(AssertRecorder::Expressions().size(), 2u);
  EXPECT_TRUE(AssertRecorder::Saw("!\"not supported for a pool thread\""));
  EXPECT_FALSE(thread->WaitFor(0));  // still running
  release.Set();
  thread->Wait();
}

TEST(PoolThreadTest, CreationFailureThrowsCode7) {
  try {
    // A null entry function makes the library refuse, which gives the test a creation failure on
    // demand.
    CreateThread(nullptr, nullptr, kThreadPriorityNormal);
    FAIL() << "no error";
  } catch (const Error& error) {
    EXPECT_EQ(error.GetCode(), 0x7u);
    EXPECT_STREQ(error.GetLocation().function, "CreateThread");
    // The line is the constant that CreateThread passes to its error location, so the two must be
    // changed together.
    EXPECT_EQ(error.GetLocation().line, 128u);
  }
}

// The accessor is assigned only after the thread has been created, so the thread waits for
// `started` before it touches `self`. The two numbers carry the caught error out to the test.
struct SelfWait {
  Event started{true, false};
  std::unique_ptr<ThreadAccessor> self;
  std::uint32_t code = 0;
  std::uint64_t errorNumber = 0;
};

std::int32_t WaitOnOwnPoolThread(void* argument) {
  auto* state = static_cast<SelfWait*>(argument);
  state->started.Wait();
  try {
    // A thread waiting for its own end would never return; the library answers with an error
    // instead, and the accessor throws it.
    state->self->Wait();
  } catch (const Error& error) {
    state->code = error.GetCode();
    state->errorNumber = error.GetNumberField("code");
  }
  return 0;
}

TEST(PoolThreadTest, LibraryErrorsAreThrownAsErrors) {
  SelfWait state;
  state.self = CreateThread(WaitOnOwnPoolThread, &state, kThreadPriorityNormal);
  state.started.Set();
  // The results are read only once a wait has returned true, when the thread has finished writing
  // them.
  while (!state.self->WaitFor(10)) {
  }
  EXPECT_EQ(state.code, 0xFFF1u);
  // The system's error number travels in the error's "code" field, apart from the error's own code
  // 0xFFF1.
  EXPECT_EQ(state.errorNumber, static_cast<std::uint64_t>(EDEADLK));
}

}  // namespace
}  // namespace Common
