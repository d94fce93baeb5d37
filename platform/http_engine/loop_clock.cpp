#include "platform/http_engine/loop_clock.h"

#include <chrono>

namespace HttpEngine {
namespace {

struct ThreadClock {
  bool inLoop = false;
  bool stale = true;
  std::int64_t now = 0;
};

thread_local ThreadClock t_clock;

}  // namespace

std::int64_t SteadyMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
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
