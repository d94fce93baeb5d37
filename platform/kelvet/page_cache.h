// The process-wide bound of the engine's page cache.
//
// SQLite's own soft heap limit is not used: it is enforced only with SQLite's
// memory statistics on, and those take one lock, shared by the whole process,
// at every allocation and free of every connection. The bound is shared out
// instead: each open connection's cache is at most the bound divided by the
// number of open connections, rounded down to a power of two between 64 KiB
// and 64 MiB (16 MiB each without a bound). A connection takes the share
// when it opens and follows it at its next call as connections come and go.
#pragma once

#include <cstdint>

namespace Kelvet {

// Counts one open connection for as long as it lives.
class CacheShare {
 public:
  CacheShare();
  ~CacheShare();
  CacheShare(const CacheShare&) = delete;
  CacheShare& operator=(const CacheShare&) = delete;
};

// The cache size of one connection now.
uint64_t ConnectionCacheBytes();

}  // namespace Kelvet
