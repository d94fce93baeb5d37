// Random bytes from the kernel (getrandom(2)). These bytes become session
// ids, password ids, cookies and tokens, so there is no weaker fallback: when
// the kernel cannot give them, the call fails.
#pragma once

#include <sys/types.h>
#include <cstddef>

namespace Common {

// Fills `buffer` from the kernel's pool; `strong` asks for the blocking
// (GRND_RANDOM) source. A size of 0 succeeds at once. A failure is reported
// through the safe assertion and answers false; the buffer then holds
// whatever was read.
bool GenerateRandomBytes(void* buffer, std::size_t size, bool strong);

// The reading loop of GenerateRandomBytes over a getrandom-like source:
// retries after EINTR, goes on after short reads, fails on any other error.
using RandomSource = ssize_t (*)(void* buffer, std::size_t size, unsigned flags);
bool FillRandomBytes(void* buffer, std::size_t size, unsigned flags, RandomSource source);

}  // namespace Common
