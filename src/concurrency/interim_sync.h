// Synchronisation used by the concurrency core: an event in the Windows style
// (automatic or manual reset; a Set before the Wait is not lost), a recursive
// mutex, and thread start with every signal blocked. Timed waits measure the
// steady clock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace AppBackup::Concurrency::Detail {

class WaitEvent {
 public:
  static constexpr std::uint32_t kInfinite = 0xFFFFFFFFu;

  WaitEvent(bool manualReset, bool signalled) : manual_(manualReset), signalled_(signalled) {}
  WaitEvent(const WaitEvent&) = delete;
  WaitEvent& operator=(const WaitEvent&) = delete;

  // Automatic reset: wakes one waiter, which consumes the signal; stays
  // signalled while nobody waits. Manual reset: wakes everybody and stays.
  void Set();
  void Reset();
  // True when signalled within `milliseconds` (kInfinite: without limit).
  bool Wait(std::uint32_t milliseconds);
  void Wait() { Wait(kInfinite); }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  const bool manual_;
  bool signalled_;
};

using RecursiveMutex = std::recursive_mutex;

// A started thread; Wait joins it, destroying the handle without Wait lets the
// thread finish on its own.
class ThreadHandle {
 public:
  virtual ~ThreadHandle() = default;
  virtual void Wait() = 0;
  // True when called on the thread itself.
  virtual bool IsCurrentThread() const = 0;
};

// Sleeps; 0 gives the processor up once.
void SleepMilliseconds(std::uint32_t milliseconds);

// The number of online processors (0 when the system cannot tell).
long GetProcessorCount();

// Starts entry(argument) on a new thread with every signal blocked.
std::unique_ptr<ThreadHandle> StartThread(int (*entry)(void*), void* argument);

}  // namespace AppBackup::Concurrency::Detail
