/*
 * Exercises Mutex and StaticMutex for nesting, exclusion between threads and reported misuse.
 * Threads get their state through a void pointer to a struct on the test's stack, so each test
 * waits for its threads before that struct goes away. The StaticMutex tests also use the lock in
 * zeroed storage before its constructor and after its destructor.
 */
#include "common/mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <new>

#include "common/event.h"
#include "common/static_mutex.h"
#include "common/common_test_util.h"
#include "common/thread.h"

namespace Common {
namespace {

using Testing::AssertRecorder;

struct TryLockProbe {
  Mutex* mutex;
  // Starts as true so that the first check, which expects false, cannot pass unless the thread
  // really ran.
  bool taken = true;
};

std::int32_t TryLockFromOtherThread(void* argument) {
  auto* probe = static_cast<TryLockProbe*>(argument);
  probe->taken = probe->mutex->TryLock();
  // Gives the lock back at once; a thread that ended while owning it would leave it locked.
  if (probe->taken) probe->mutex->Unlock();
  return 0;
}

// Its single use is compiled out under ThreadSanitizer, hence the attribute.
[[maybe_unused]] std::int32_t UnlockFromOtherThread(void* argument) {
  static_cast<Mutex*>(argument)->Unlock();
  return 0;
}

TEST(MutexTest, RecursiveForTheOwnerExclusiveForOthers) {
  Mutex mutex;
  mutex.Lock();
  // The successful TryLock brings the owner's depth to 2, which the two Unlock calls at the end
  // take back.
  EXPECT_TRUE(mutex.TryLock());
  TryLockProbe probe{&mutex};
  Thread other(TryLockFromOtherThread, &probe);
  other.Wait();
  EXPECT_FALSE(probe.taken);

#if !defined(__SANITIZE_THREAD__)  // ThreadSanitizer reports the misuse itself
  AssertRecorder recorder;
  // The refused unlock must leave the depth alone; otherwise the second Unlock below would be one
  // too many.
  Thread stranger(UnlockFromOtherThread, &mutex);
  stranger.Wait();
  EXPECT_TRUE(AssertRecorder::Saw("ret == 0 && \"Probably unlock from non-owner thread!\""));
#endif

  mutex.Unlock();
  mutex.Unlock();
  Thread again(TryLockFromOtherThread, &probe);
  again.Wait();
  EXPECT_TRUE(probe.taken);
}

// Counts under a lock from several threads; the total shows lost updates.
template <typename Lock>
struct Counter {
  Lock* lock;
  // A plain long, so that the lock alone protects it. Four threads of 20000 increments must give
  // 80000; overlapping updates would give less.
  long value = 0;
  static constexpr int kThreads = 4;
  static constexpr int kIncrements = 20000;

  static std::int32_t Entry(void* argument) {
    auto* counter = static_cast<Counter*>(argument);
    for (int i = 0; i < kIncrements; ++i) {
      counter->lock->Lock();
      counter->lock->Lock();  // nested
      ++counter->value;
      // The inner Unlock must only lower the depth. Were it to free the lock, the outer one would
      // act on a lock this thread no longer owns.
      counter->lock->Unlock();
      counter->lock->Unlock();
    }
    return 0;
  }
  long Run() {
    std::unique_ptr<Thread> threads[kThreads];
    for (auto& thread : threads) thread = std::make_unique<Thread>(Entry, this);
    for (auto& thread : threads) thread->Wait();
    return value;
  }
};

TEST(MutexTest, ExcludesConcurrentWriters) {
  Mutex mutex;
  Counter<Mutex> counter{&mutex};
  EXPECT_EQ(counter.Run(), Counter<Mutex>::kThreads * Counter<Mutex>::kIncrements);
}

// Zero-filled storage for a StaticMutex whose constructor runs later.
struct ZeroStorage {
  ZeroStorage() { std::memset(bytes, 0, sizeof bytes); }
  StaticMutex* Get() { return reinterpret_cast<StaticMutex*>(bytes); }
  alignas(StaticMutex) unsigned char bytes[sizeof(StaticMutex)];
};

struct Contender {
  StaticMutex* mutex;
  Event started{true, false};
  std::atomic<bool> locked{false};
};

std::int32_t LockAndRecord(void* argument) {
  auto* contender = static_cast<Contender*>(argument);
  // Set before locking, since the thread is expected to block in Lock and could not signal
  // afterwards.
  contender->started.Set();
  contender->mutex->Lock();
  contender->locked = true;
  contender->mutex->Unlock();
  return 0;
}

TEST(StaticMutexTest, WorksFromZeroedStorageBeforeConstruction) {
  ZeroStorage storage;
  StaticMutex* mutex = storage.Get();
  mutex->Lock();
  mutex->Lock();
  Contender contender{mutex};
  Thread other(LockAndRecord, &contender);
  contender.started.Wait();
  // The event shows only that the thread is about to lock; the pause gives it time to start
  // waiting.
  SleepMilliseconds(50);
  mutex->Unlock();
  SleepMilliseconds(50);
  EXPECT_FALSE(contender.locked.load());  // one Unlock short
  mutex->Unlock();
  other.Wait();
  EXPECT_TRUE(contender.locked.load());

  // The constructor keeps the state gathered so far and reports nothing.
  AssertRecorder recorder;
  // The constructor runs while the lock is held. Had it cleared the owner or depth, the following
  // Unlock would not match the Lock before it.
  mutex->Lock();
  new (storage.bytes) StaticMutex;
  mutex->Unlock();
  EXPECT_TRUE(AssertRecorder::Expressions().empty());
  mutex->~StaticMutex();
}

TEST(StaticMutexTest, ReportsANonZeroGuard) {
  AssertRecorder recorder;
  ZeroStorage storage;
  static_assert(sizeof(StaticMutex) == 40, "layout: four 8-byte fields, Guard[3], destroyed");
  // Four 8-byte fields end at offset 32, so Guard[0] is byte 32 and Guard[1] byte 33.
  storage.bytes[33] = 1;  // Guard[1]
  new (storage.bytes) StaticMutex;
  EXPECT_TRUE(AssertRecorder::Saw("!(Guard[0] || Guard[1] || Guard[2])"));
}

TEST(StaticMutexTest, ExcludesConcurrentWritersAndStaysUsableAfterDestruction) {
  ZeroStorage storage;
  StaticMutex* mutex = new (storage.bytes) StaticMutex;
  Counter<StaticMutex> counter{mutex};
  EXPECT_EQ(counter.Run(), Counter<StaticMutex>::kThreads * Counter<StaticMutex>::kIncrements);
  // Destruction frees the semaphore that contention made (the leak checker
  // would report it otherwise); contention after it makes and frees another.
  mutex->~StaticMutex();
  Counter<StaticMutex> again{mutex};
  EXPECT_EQ(again.Run(), Counter<StaticMutex>::kThreads * Counter<StaticMutex>::kIncrements);
  mutex->Lock();
  mutex->Unlock();
}

}  // namespace
}  // namespace Common
