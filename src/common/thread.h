// Threads. Every thread of the system is made through one of two doors, both
// handing back a Common::ThreadAccessor: Common::Thread, a POSIX thread of its
// own, and Common::CreateThread, a thread of the thread-pool library. Both start
// with every signal blocked, so process signals reach only the service loop.
//
// Owners wait for a thread (Wait, or WaitFor until true) before destroying its
// accessor; one owner thread calls Wait/Terminate/the destructor.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <memory>

namespace Common {

using ThreadId = pthread_t;
// The work of a thread: takes the argument, returns the exit code.
using ThreadEntry = std::int32_t (*)(void* argument);

// Priority levels; every caller of the system passes kThreadPriorityNormal.
inline constexpr int kThreadPriorityLowest = 0;
inline constexpr int kThreadPriorityBelowNormal = 1;
inline constexpr int kThreadPriorityNormal = 2;
inline constexpr int kThreadPriorityHighest = 3;

class ThreadAccessor {
 public:
  virtual ~ThreadAccessor() = default;
  // Waits without limit until the thread has ended.
  virtual void Wait() = 0;
  // Waits at most `milliseconds`; true when the thread has ended.
  virtual bool WaitFor(unsigned milliseconds) = 0;
  // Ends the thread at once (at its next cancellation point).
  virtual void Terminate() = 0;
  virtual ThreadId GetId() = 0;
  virtual void SetPriority(int level) = 0;
  virtual int GetPriority() = 0;
  // The entry function's result; -1 while running and after Terminate.
  virtual int GetExitCode() = 0;
};

// A thread of its own over POSIX threads, started by the constructor.
// Cancellation by Terminate is deferred: the thread ends at its next
// cancellation point, unwinding its stack.
class Thread : public ThreadAccessor {
 public:
  Thread(ThreadEntry entry, void* argument);
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  ~Thread() override;

  void Wait() override;
  bool WaitFor(unsigned milliseconds) override;
  void Terminate() override;
  ThreadId GetId() override;
  void SetPriority(int level) override;
  int GetPriority() override;
  int GetExitCode() override;

  struct Block;

 private:
  Block* Data;
};

// Asks the thread-pool library for a thread running entry(argument). Throws
// Common::Error 0x7 when none can be made. Terminate and SetPriority are not
// supported on the accessor; the others throw the library's errors.
std::unique_ptr<ThreadAccessor> CreateThread(ThreadEntry entry, void* argument, int priority);

// Sleeps the whole time, also when signal handlers interrupt the sleep.
void SleepMilliseconds(unsigned milliseconds);
// The number of online processors.
long GetProcessorCount();
ThreadId GetCurrentThreadId();

}  // namespace Common
