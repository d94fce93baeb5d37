// Objects that are disposed exactly once and refuse work afterwards.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/error.h"

namespace AppBackup {

class Disposable {
 public:
  Disposable() = default;
  Disposable(const Disposable&) = delete;
  Disposable& operator=(const Disposable&) = delete;

  // Runs the dispose operation once: only the call that turns the object from
  // alive to disposed runs it; later calls return 0.
  std::intptr_t Dispose();
  // Dispose, tracing (debug level) and swallowing a Common::Error it throws.
  void DisposeNoThrow();

  bool IsAlive() const { return alive_.load() != 0; }
  // 1 while alive, 0 once disposed; for EnsureValidity.
  std::intptr_t AliveWord() const { return alive_.load(); }

 protected:
  ~Disposable() = default;
  virtual std::intptr_t OnDispose() = 0;

 private:
  std::atomic<std::intptr_t> alive_{1};
};

inline constexpr std::uint32_t kErrorObjectInvalid = 0x015D0015;
inline constexpr std::uint32_t kErrorAssertion = 0x015D001F;

// Returns a non-zero word; throws 0x15D0015 "The object is invalid." for 0.
std::intptr_t EnsureValidity(std::intptr_t word, Common::ErrorLocation location);

// The error of a failed internal check: 0x15D001F with the expression as the
// text field "Expression".
Common::Error MakeAssertionError(Common::ErrorLocation location, const char* expression);
[[noreturn]] void ThrowAssertionError(Common::ErrorLocation location, const char* expression);

}  // namespace AppBackup

// Throws the assertion error when `condition` fails.
#define APPBACKUP_CHECK(condition) \
  ((condition) ? (void)0 : ::AppBackup::ThrowAssertionError(ERROR_LOCATION, #condition))
