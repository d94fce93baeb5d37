// A scope in which the calling thread has every signal blocked. Threads
// started inside it inherit the full mask, so that the process's signals
// reach only the thread that waits for them; the calling thread's own mask
// comes back when the scope ends. Header-only, as thread_safety.h, so that
// the platform stand-ins and the system above them share it.
#pragma once

#include <signal.h>

namespace Platform {

class AllSignalsBlocked {
 public:
  AllSignalsBlocked() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous_);
  }
  ~AllSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  AllSignalsBlocked(const AllSignalsBlocked&) = delete;
  AllSignalsBlocked& operator=(const AllSignalsBlocked&) = delete;

 private:
  sigset_t previous_;
};

}  // namespace Platform
