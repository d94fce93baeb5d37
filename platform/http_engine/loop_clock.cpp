#include "platform/http_engine/loop_clock.h"

#include <time.h>

namespace HttpEngine {
namespace {

struct ThreadClock {
  bool inLoop = false;
  bool stale = true;
  std::int64_t now = 0;
};

thread_local ThreadClock t_clock;

}  // namespace

// The kernel's coarse monotonic clock: as steady as the precise one and
// behind it by less than a tick (a few ms), which deadlines of seconds do not
// notice. It costs a fraction of a precise reading, which in a virtual
// machine goes through the paravirtual clock.
std::int64_t SteadyMilliseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return std::int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1'000'000;
}

LoopClock::Scope::Scope() {
  t_clock.inLoop = true;
  t_clock.stale = true;
}

LoopClock::Scope::~Scope() { t_clock.inLoop = false; }

std::int64_t LoopClock::Now() {
  if (!t_clock.inLoop) return SteadyMilliseconds();
  if (t_clock.stale) {
    t_clock.now = SteadyMilliseconds();
    t_clock.stale = false;
  }
  return t_clock.now;
}

void LoopClock::NewPass() { t_clock.stale = true; }

}  // namespace HttpEngine
