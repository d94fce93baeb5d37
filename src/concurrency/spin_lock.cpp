/*
 * Takes the lock by repeated atomic exchange, backing off further the longer it fails.
 */
#include "concurrency/spin_lock.h"

#include <sched.h>
#include <time.h>

namespace AppBackup {
namespace {

inline void CpuPause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

void SpinLock::Lock() noexcept {
  for (std::uint64_t attempt = 0;; ++attempt) {
    if (word_.exchange(1, std::memory_order_acquire) == 0) return;
    // Attempts 0 to 3 retry at once, 4 to 15 pause, 16 to 31 yield; from 32 on, even ones sleep.
    if (attempt < 4) continue;
    if (attempt < 16) {
      CpuPause();
    } else if (attempt < 32 || (attempt & 1) != 0) {
      sched_yield();
    } else {
      timespec pause{0, 1000};
      nanosleep(&pause, nullptr);
    }
  }
}

}  // namespace AppBackup
