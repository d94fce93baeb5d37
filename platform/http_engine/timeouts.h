// The engine's connection time-outs, read when a deadline is armed. Internal
// to the engine; tests shorten them.
#pragma once

#include <atomic>
#include <chrono>

namespace HttpEngine {

struct Timeouts {
  std::atomic<std::chrono::milliseconds::rep> idle{60000};    // keep-alive wait for the next request
  std::atomic<std::chrono::milliseconds::rep> header{30000};  // a request head, from its first byte
  std::atomic<std::chrono::milliseconds::rep> io{60000};      // no progress reading a body or writing
  std::atomic<std::chrono::milliseconds::rep> close{2000};    // draining before a close
  std::atomic<std::chrono::milliseconds::rep> sweep{1000};    // how often deadlines are checked
};

Timeouts& EngineTimeouts();

}  // namespace HttpEngine
