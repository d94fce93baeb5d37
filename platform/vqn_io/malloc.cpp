// Counted allocations: each block carries a header naming its site record, so
// vqn_free can take it off the site's counters.
#include "platform/vqn_io/vqn_io.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "platform/thread_safety.h"

namespace {
Platform::Mutex g_mutex;  // also guards the counters of every item
vqn_malloc_item* g_items GUARDED_BY(g_mutex) = nullptr;
// Only vqn_malloc_dump reads this flag; the counters are kept whether it is set or not.
std::atomic<bool> g_debug{false};

// The alignment makes the header's size a multiple of it, so the block that follows suits any
// ordinary type.
struct alignas(std::max_align_t) Header {
  vqn_malloc_item* item;
  size_t bytes;
};
}  // namespace

void vqn_malloc_debug_enable() { g_debug = true; }

void vqn_malloc_item_init(vqn_malloc_item* item, const char* file, int line) {
  if (!item) return;
  Platform::MutexLock lock(g_mutex);
  // Linking the head item again would make its next point to itself and the dump loop forever.
  // Nothing unlinks an item, so it must outlive the list's use.
  if (item->registered) return;
  item->file = file;
  item->line = line;
  item->next = g_items;
  item->registered = 1;
  g_items = item;
}

void* __vqn_malloc(vqn_malloc_item* item, size_t count, size_t size) {
  // Dividing keeps the check itself from overflowing and leaves room for the header; size 0 skips
  // the division and gives an empty block.
  if (size && count > (SIZE_MAX - sizeof(Header)) / size) return nullptr;
  size_t bytes = count * size;
  auto* header = static_cast<Header*>(std::calloc(1, sizeof(Header) + bytes));
  if (!header) return nullptr;
  header->item = item;
  header->bytes = bytes;
  if (item) {
    Platform::MutexLock lock(g_mutex);
    ++item->allocations;
    item->bytes += bytes;
  }
  return header + 1;
}

void vqn_free(void* block) {
  if (!block) return;
  Header* header = static_cast<Header*>(block) - 1;
  if (header->item) {
    Platform::MutexLock lock(g_mutex);
    --header->item->allocations;
    header->item->bytes -= header->bytes;
  }
  std::free(header);
}

void vqn_malloc_dump(int level) {
  // vqn_log takes the log's mutex while this one is held, so code holding the log's mutex must not
  // use counted blocks.
  Platform::MutexLock lock(g_mutex);
  if (!g_debug) {
    vqn_log(level, "Allocation counters are off.");
    return;
  }
  for (vqn_malloc_item* item = g_items; item; item = item->next)
    vqn_log(level, "Allocations at %s:%d: %llu block(s), %llu byte(s).", item->file ? item->file : "?", item->line,
            static_cast<unsigned long long>(item->allocations), static_cast<unsigned long long>(item->bytes));
}
