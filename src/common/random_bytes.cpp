/*
 * Fills a buffer by calling a source until enough bytes have arrived; production use passes
 * getrandom as that source.
 */
#include "common/random_bytes.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>

#include "common/safe_assert.h"

namespace Common {

bool FillRandomBytes(void* buffer, std::size_t size, unsigned flags, RandomSource source) {
  auto* out = static_cast<std::uint8_t*>(buffer);
  std::size_t filled = 0;
  while (filled < size) {
    const ssize_t n = source(out + filled, size - filled, flags);
    if (n > 0) {
      // Short reads add up: for 10 bytes, a read of 6 is followed by a request for 4 at offset 6.
      filled += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      // A result of 0 ends here too, since errno is consulted only for negative results and
      // repeating could loop forever.
      SafeAssertFailed("!\"Can't read from random device\"", __FILE__, __LINE__);
      return false;
    }
  }
  return true;
}

bool GenerateRandomBytes(void* buffer, std::size_t size, bool strong) {
  if (size == 0) return true;
  return FillRandomBytes(buffer, size, strong ? GRND_RANDOM : 0,
                         [](void* b, std::size_t n, unsigned f) -> ssize_t { return getrandom(b, n, f); });
}

}  // namespace Common
