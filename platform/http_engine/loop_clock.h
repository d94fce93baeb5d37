// A coarse millisecond clock for the engine's deadlines. A worker's event
// loop starts a new pass now and then (LoopClock::NewPass); within a pass the
// first Now() reads the steady clock and later calls give that same reading,
// so arming a deadline on every state change costs no clock read. Outside a
// worker's loop (LoopClock::Scope not active on the thread) every Now() reads
// the clock. Per thread; internal to the engine.
#pragma once

#include <cstdint>

namespace HttpEngine {

// The steady clock in milliseconds, to within a kernel tick.
std::int64_t SteadyMilliseconds();

class LoopClock {
 public:
  // Marks the calling thread as running an event loop for its lifetime.
  class Scope {
   public:
    Scope();
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
  };

  // Steady milliseconds, cached for the current pass of the thread's loop.
  static std::int64_t Now();
  // Ends the current pass: the next Now() reads the clock again.
  static void NewPass();
};

}  // namespace HttpEngine
