// Helpers shared by the tests of this folder.
#pragma once

#include <cstdint>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "common/safe_assert.h"

namespace Common::Testing {

// Milliseconds of the monotonic clock.
inline std::int64_t NowMs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Records the safe-assertion reports raised while it lives.
class AssertRecorder {
 public:
  // The store is static and outlives each recorder, so it is emptied before the handler goes in;
  // reports from an earlier test would otherwise count here.
  AssertRecorder() {
    Clear();
    SetSafeAssertEventHandler(Record);
  }
  ~AssertRecorder() { SetSafeAssertEventHandler(nullptr); }

  // The expressions of the reports so far.
  static std::vector<std::string> Expressions() {
    // Returns a copy made under the lock, so a caller can walk the list while another thread
    // records a report.
    std::lock_guard<std::mutex> lock(Mutex());
    return Store();
  }
  static bool Saw(const std::string& expression) {
    for (const std::string& e : Expressions()) {
      if (e == expression) return true;
    }
    return false;
  }
  static void Clear() {
    std::lock_guard<std::mutex> lock(Mutex());
    Store().clear();
  }

 private:
  static std::mutex& Mutex() {
    static std::mutex mutex;
    return mutex;
  }
  static std::vector<std::string>& Store() {
    static std::vector<std::string> store;
    return store;
  }
  static void Record(std::int32_t, std::uint32_t, std::uint32_t, const char* text) {
    static const char kPrefix[] = "Assertion failed: ";
    if (std::strncmp(text, kPrefix, sizeof kPrefix - 1) != 0) return;
    std::string expression(text + sizeof kPrefix - 1);
    // "Assertion failed: x > 0, file a.cpp" is stored as "x > 0". Searching from the end keeps an
    // expression that itself contains ", file " whole, and a report without that part is stored to
    // its end.
    expression = expression.substr(0, expression.rfind(", file "));
    std::lock_guard<std::mutex> lock(Mutex());
    Store().push_back(expression);
  }
};

}  // namespace Common::Testing
