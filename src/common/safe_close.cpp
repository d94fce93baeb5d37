/*
 * Closes descriptors and C streams through functions fetched from the C library at run time, and
 * reacts to failures as the environment asks. Each wrapper gets its function from LookUp, calls
 * it, and on a failure that counts runs SafeCloseReaction before returning the original result and
 * errno.
 */
#include "common/safe_close.h"

#include <dlfcn.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

namespace {

// kNone has to stay 0: a close made before g_reaction is initialised reads zeroed storage and then
// does nothing more.
enum class Reaction { kNone = 0, kAbort = 1, kTrap = 2 };

Reaction ReadReaction() {
  const char* value = std::getenv("VELTORA_SAFE_CLOSE");
  if (!value) return Reaction::kNone;
  // Tested first, so a value naming both words traps.
  if (std::strstr(value, "break")) return Reaction::kTrap;
  if (std::strstr(value, "abort")) return Reaction::kAbort;
  return Reaction::kNone;
}

// Decided once while the program starts.
const Reaction g_reaction = ReadReaction();

// The C library's own function, looked up once; a library without it ends the
// process at the first close.
template <typename Function>
Function LookUp(std::atomic<Function>& slot, const char* symbol) {
  // Threads that find the slot empty together each look the symbol up and store the same address,
  // so no lock is needed.
  Function function = slot.load(std::memory_order_acquire);
  if (function) return function;
  if (void* library = ::dlopen("libc.so.6", RTLD_NOW)) {
    function = reinterpret_cast<Function>(::dlsym(library, symbol));
    // After a successful lookup the library handle stays open, which keeps the cached address
    // valid.
    if (!function) ::dlclose(library);
  }
  if (!function) {
    SafeCloseReaction();
    std::abort();
  }
  slot.store(function, std::memory_order_release);
  return function;
}

using CloseFunction = int (*)(int);
using FcloseFunction = int (*)(std::FILE*);
std::atomic<CloseFunction> g_close{nullptr};
std::atomic<FcloseFunction> g_fclose{nullptr};

}  // namespace

void SafeCloseReaction() {
  switch (g_reaction) {
    case Reaction::kTrap: std::raise(SIGTRAP); break;
    case Reaction::kAbort: std::abort();
    case Reaction::kNone: break;
  }
}

int SafeClose(int fd) {
  const int result = LookUp(g_close, "close")(fd);
  if (result != 0 && errno == EBADF) {
    // The reaction may change errno, and the caller must see the one from close.
    const int saved = errno;
    SafeCloseReaction();
    errno = saved;
  }
  return result;
}

int SafeFclose(std::FILE* stream) {
  const int result = LookUp(g_fclose, "fclose")(stream);
  if (result != 0) {
    const int saved = errno;
    SafeCloseReaction();
    errno = saved;
  }
  return result;
}
