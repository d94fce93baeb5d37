// The page cache is SQLite's: each connection's cache is a share of the
// process-wide bound (see page_cache.h for why not SQLite's soft heap limit).
#include "platform/kelvet/page_cache.h"

#include <algorithm>
#include <atomic>
#include <bit>

#include "platform/kelvet/kelvet.h"

struct ar_page_cache {
  std::atomic<uint64_t> limit{0};
};

namespace {
ar_page_cache g_cache;
std::atomic<uint64_t> g_openConnections{0};
constexpr uint64_t kDefaultConnectionCache = 16ull << 20;
constexpr uint64_t kMinConnectionCache = 64ull << 10;
constexpr uint64_t kMaxConnectionCache = 64ull << 20;
}  // namespace

namespace Kelvet {

CacheShare::CacheShare() { g_openConnections.fetch_add(1); }
CacheShare::~CacheShare() { g_openConnections.fetch_sub(1); }

uint64_t ConnectionCacheBytes() {
  const uint64_t limit = g_cache.limit.load();
  if (limit == 0) return kDefaultConnectionCache;
  const uint64_t share = limit / std::max<uint64_t>(g_openConnections.load(), 1);
  // A power of two, so that a connection's size changes only when the number
  // of connections doubles or halves.
  return std::bit_floor(std::clamp(share, kMinConnectionCache, kMaxConnectionCache));
}

}  // namespace Kelvet

int remote_ar_set_global_page_cache_limit(vqn_process* process, uint64_t limit) {
  if (!process) return AR_ERR_INVALID;
  g_cache.limit = limit;
  return AR_OK;
}

ar_page_cache* remote_ar_get_global_page_cache(vqn_process* process) { return process ? &g_cache : nullptr; }

void ar_page_cache_dump(int level, ar_page_cache* cache) {
  if (!cache) return;
  vqn_log(level, "Page cache: limit %llu byte(s), %llu connection(s) open, at most %llu byte(s) each.",
          static_cast<unsigned long long>(cache->limit.load()),
          static_cast<unsigned long long>(g_openConnections.load()),
          static_cast<unsigned long long>(Kelvet::ConnectionCacheBytes()));
}
