// The engine's connection time-outs, read when a deadline is armed, and the
// listener's counters. Internal to the engine; tests shorten the time-outs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace HttpEngine {

struct Timeouts {
  std::atomic<std::chrono::milliseconds::rep> idle{60000};    // keep-alive wait for the next request
  std::atomic<std::chrono::milliseconds::rep> header{30000};  // a request head, from its first byte
  std::atomic<std::chrono::milliseconds::rep> io{60000};      // no progress reading a body or writing
  std::atomic<std::chrono::milliseconds::rep> close{2000};    // draining before a close
  std::atomic<std::chrono::milliseconds::rep> sweep{1000};    // how often deadlines are checked
  std::atomic<std::chrono::milliseconds::rep> accept{50};     // the pause after a failed accept or at the cap
};

Timeouts& EngineTimeouts();

// What the listener did, for tests.
struct AcceptCounters {
  // Accepts that failed (EMFILE and the like), and accepted clients whose
  // socket the reactor refused.
  std::atomic<std::uint64_t> failures{0};
  // Waits for room (at the connection cap or the open-file limit) with no
  // idle connection to close.
  std::atomic<std::uint64_t> pauses{0};
  std::atomic<std::uint64_t> idleClosed{0};  // idle connections closed to admit a new client
};

AcceptCounters& EngineAcceptCounters();

}  // namespace HttpEngine
