// The page cache is SQLite's: its memory is bounded process-wide by the soft
// heap limit, and each connection's cache by a share of it.
#include "platform/kelvet/page_cache.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>

#include "platform/kelvet/kelvet.h"

struct ar_page_cache {
  std::atomic<uint64_t> limit{0};
};

namespace {
ar_page_cache g_cache;
constexpr uint64_t kDefaultConnectionCache = 16ull << 20;
constexpr uint64_t kMaxConnectionCache = 64ull << 20;
}  // namespace

namespace Kelvet {
uint64_t ConnectionCacheBytes() {
  uint64_t limit = g_cache.limit.load();
  if (limit == 0) return kDefaultConnectionCache;
  return std::clamp<uint64_t>(limit, 64 * 1024, kMaxConnectionCache);
}
}  // namespace Kelvet

int remote_ar_set_global_page_cache_limit(vqn_process* process, uint64_t limit) {
  if (!process) return AR_ERR_INVALID;
  g_cache.limit = limit;
  sqlite3_soft_heap_limit64(static_cast<sqlite3_int64>(std::min<uint64_t>(limit, INT64_MAX)));
  return AR_OK;
}

ar_page_cache* remote_ar_get_global_page_cache(vqn_process* process) { return process ? &g_cache : nullptr; }

void ar_page_cache_dump(int level, ar_page_cache* cache) {
  if (!cache) return;
  vqn_log(level, "Page cache: limit %llu byte(s), in use %lld byte(s), peak %lld byte(s).",
          static_cast<unsigned long long>(cache->limit.load()), static_cast<long long>(sqlite3_memory_used()),
          static_cast<long long>(sqlite3_memory_highwater(0)));
}
