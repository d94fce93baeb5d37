// Free space: ranges of the data file no chunk uses (handed out again once
// the change that freed them is durable), and free pages of the database.
#include <algorithm>

#include "platform/kelvet/engine.h"

namespace Kelvet {

void Archive::ReleaseFreeSpace() {
  try {
    Statement count(db(), "PRAGMA freelist_count");
    if (!count.Step() || count.Int(0) == 0) return;
    CommitBatch();
    // At most 64 MiB of pages per call, so that a call stays short.
    Statement(db(), "PRAGMA incremental_vacuum(4096)").Run();
  } catch (const Failure& f) {
    vqn_log(VQN_LOG_WARNING, "Archive '%s': free space not released (%d).", path_.c_str(), f.status);
  }
}

uint64_t Archive::Allocate(uint64_t size, uint64_t room) {
  int64_t pos = -1, have = 0;
  {
    Statement fit(db(), "SELECT pos, size FROM free_space WHERE ready=1 AND size>=?1 ORDER BY size LIMIT 1");
    fit.Bind(1, static_cast<int64_t>(std::max(size, room)));
    if (fit.Step()) {
      pos = fit.Int(0);
      have = fit.Int(1);
    }
  }
  if (pos < 0) {
    uint64_t at = dataEnd_;
    dataEnd_ += size;
    return at;
  }
  TakeFreeRange(pos, have, size);
  return static_cast<uint64_t>(pos);
}

bool Archive::ClaimAt(uint64_t at, uint64_t size) {
  if (at == dataEnd_) {
    dataEnd_ += size;
    return true;
  }
  int64_t have = 0;
  {
    Statement free(db(), "SELECT size FROM free_space WHERE pos=?1 AND ready=1");
    free.Bind(1, static_cast<int64_t>(at));
    if (!free.Step()) return false;
    have = free.Int(0);
  }
  if (static_cast<uint64_t>(have) < size) return false;
  TakeFreeRange(static_cast<int64_t>(at), have, size);
  return true;
}

void Archive::TakeFreeRange(int64_t pos, int64_t have, uint64_t size) {
  Statement(db(), "DELETE FROM free_space WHERE pos=?1").Bind(1, pos).Run();
  if (static_cast<uint64_t>(have) > size)
    Statement(db(), "INSERT INTO free_space(pos, size, ready) VALUES(?1, ?2, 1)")
        .Bind(1, pos + static_cast<int64_t>(size))
        .Bind(2, have - static_cast<int64_t>(size))
        .Run();
}

void Archive::FreeRange(uint64_t pos, uint64_t size) {
  // Joined with neighbours freed since the last durable commit (ranges that
  // are ready stay apart, so that they can still be written).
  int64_t p = static_cast<int64_t>(pos), n = static_cast<int64_t>(size);
  int64_t before = -1, after = -1;
  {
    Statement prev(db(), "SELECT pos, size, ready FROM free_space WHERE pos<?1 ORDER BY pos DESC LIMIT 1");
    prev.Bind(1, p);
    if (prev.Step() && prev.Int(0) + prev.Int(1) == p && prev.Int(2) == 0) {
      before = prev.Int(0);
      n += prev.Int(1);
      p = before;
    }
    Statement next(db(), "SELECT size FROM free_space WHERE pos=?1 AND ready=0");
    next.Bind(1, static_cast<int64_t>(pos + size));
    if (next.Step()) {
      after = static_cast<int64_t>(pos + size);
      n += next.Int(0);
    }
  }
  for (int64_t gone : {before, after})
    if (gone >= 0) Statement(db(), "DELETE FROM free_space WHERE pos=?1").Bind(1, gone).Run();
  Statement(db(), "INSERT INTO free_space(pos, size, ready) VALUES(?1, ?2, 0)").Bind(1, p).Bind(2, n).Run();
}

void Archive::FreeChunk(const ChunkRef& ref) {
  if (ref.where == ChunkRef::kFile) FreeRange(ref.pos, ref.size);
}

}  // namespace Kelvet
