// Semaphore: a counting semaphore private to the process. Failures throw
// Common::Error 0x14 (create), 0x15 (signal) or 0x16 (wait) with the POSIX
// reason.
#pragma once

#include <semaphore.h>

namespace Common {

class Semaphore {
 public:
  explicit Semaphore(int initialCount);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;
  ~Semaphore();

  // Increments the count.
  void Signal();
  // Decrements the count, blocking while it is 0.
  void Wait();

 private:
  sem_t semaphore_;
};

}  // namespace Common
