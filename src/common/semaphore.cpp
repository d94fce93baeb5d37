/*
 * Wraps a POSIX semaphore and turns its failures into thrown errors.
 */
#include "common/semaphore.h"

#include <cerrno>

#include "common/error.h"

namespace Common {

Semaphore::Semaphore(int initialCount) {
  // sem_init takes an unsigned count, so -1 would arrive there as a huge number; it is refused
  // first.
  if (initialCount < 0) {
    errno = EINVAL;
    ThrowError(MakePosixError(ERROR_LOCATION_AT("Semaphore", 66), 0x14));
  }
  if (sem_init(&semaphore_, 0, static_cast<unsigned>(initialCount)) != 0) {
    ThrowError(MakePosixError(ERROR_LOCATION_AT("Semaphore", 66), 0x14));
  }
}

Semaphore::~Semaphore() { sem_destroy(&semaphore_); }

void Semaphore::Signal() {
  if (sem_post(&semaphore_) != 0) ThrowError(MakePosixError(ERROR_LOCATION_AT("Signal", 92), 0x15));
}

void Semaphore::Wait() {
  while (sem_wait(&semaphore_) != 0) {
    // EINTR means a signal handler interrupted the wait before the count was taken, so the wait
    // starts again.
    if (errno != EINTR) ThrowError(MakePosixError(ERROR_LOCATION_AT("Wait", 118), 0x16));
  }
}

}  // namespace Common
