// The slice view of a handle: its slices, the chain of slices behind one, and
// the versions a chain resolves keys to.
#include <algorithm>

#include "platform/kelvet/engine.h"

namespace Kelvet {

// Keeps a cached list of slices, derives from it the chain a given slice stands on, and finds,
// numbers and deletes key versions. A chain descends from its newest slice to the nearest full
// one, so the membership test searches it from the back, where the numbers ascend. Lookups take
// the chain as an argument, so callers build it first.
bool Chain::Contains(uint32_t s) const { return std::binary_search(slices.rbegin(), slices.rend(), s); }

// A reload replaces the list, so the reference, and any pointer to a row in it, must not be kept
// across a later call.
const std::vector<SliceRow>& Archive::Slices() {
  int64_t version = db().DataVersion();
  if (!slicesLoaded_ || version != dataVersion_) {
    dataVersion_ = version;
    // Another connection may have switched encryption on, and a writer may
    // have moved the file on from format 1.
    encryption_ = -1;
    // Asked again only while it holds: once false, the flag is left alone here.
    if (firstFormat_) firstFormat_ = IsFirstFormat();
    ReloadSlices();
  }
  return slices_;
}

void Archive::ReloadSlices() {
  // A writer gets slices in every state, a reader only committed ones. ChainAmong and its binary
  // search rely on the ascending order.
  Statement s(db(),
              "SELECT number, type, state, created_ms, committed_ms, user_size, stored_size FROM slices"
              " WHERE state=?1 OR ?2 ORDER BY number");
  s.Bind(1, int64_t{kCommitted}).Bind(2, int64_t{writer_ ? 1 : 0});
  std::vector<SliceRow> rows;
  while (s.Step()) {
    SliceRow r;
    r.number = static_cast<uint32_t>(s.Int(0));
    r.type = static_cast<uint8_t>(s.Int(1));
    r.state = static_cast<uint8_t>(s.Int(2));
    r.createdMs = static_cast<uint64_t>(s.Int(3));
    r.committedMs = static_cast<uint64_t>(s.Int(4));
    r.userSize = static_cast<uint64_t>(s.Int(5));
    r.storedSize = static_cast<uint64_t>(s.Int(6));
    rows.push_back(r);
  }
  slices_ = std::move(rows);
  slicesLoaded_ = true;
}

const SliceRow* Archive::OpenSlice() {
  if (!writer_) return nullptr;
  for (const SliceRow& r : Slices())
    if (r.state == kOpen) return &r;
  return nullptr;
}

const SliceRow& Archive::RequireOpenSlice() {
  RequireWriter();
  const SliceRow* r = OpenSlice();
  if (!r) Fail(AR_ERR_STATE);
  return *r;
}

// With 1 full, 2 and 3 not, 4 full and 5 not, slice 5 gives 5, 4 and slice 3 gives 3, 2, 1. The
// slice itself need not be listed, and without a full one the chain runs to the oldest row.
Chain ChainAmong(const std::vector<SliceRow>& rows, uint32_t slice) {
  Chain chain;
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
    if (it->number > slice) continue;
    chain.slices.push_back(it->number);
    if (it->type == AR_SLICE_FULL) break;
  }
  if (!chain.slices.empty()) {
    chain.hi = chain.slices.front();
    chain.lo = chain.slices.back();
  }
  return chain;
}

Chain Archive::ChainOf(uint32_t slice) { return ChainAmong(Slices(), slice); }

Chain Archive::ChainBelowOpen() {
  const SliceRow& open = RequireOpenSlice();
  if (open.type == AR_SLICE_FULL || open.number <= 1) return {};
  Chain chain = ChainOf(open.number - 1);
  return chain;
}

// The newest version in the chain wins. A tombstone is returned like any other row, so callers
// must look at its kind.
std::optional<VersionRow> Archive::Resolve(std::string_view key, const Chain& chain) {
  if (chain.Empty()) return std::nullopt;
  Statement s(db(),
              "SELECT id, slice, kind, complete, content FROM versions WHERE key=?1 AND slice BETWEEN ?2 AND ?3"
              " ORDER BY slice DESC");
  s.Bind(1, key).Bind(2, int64_t{chain.lo}).Bind(3, int64_t{chain.hi});
  while (s.Step()) {
    uint32_t slice = static_cast<uint32_t>(s.Int(1));
    // The range can cover numbers outside the chain: if it holds 5 and 3, a version in 4 is passed
    // over.
    if (!chain.Contains(slice)) continue;
    return VersionRow{s.Int(0), slice, static_cast<int>(s.Int(2)), s.Int(3) != 0, s.Int(4)};
  }
  return std::nullopt;
}

std::optional<VersionRow> Archive::VersionIn(std::string_view key, uint32_t slice) {
  Statement s(db(), "SELECT id, slice, kind, complete, content FROM versions WHERE key=?1 AND slice=?2");
  s.Bind(1, key).Bind(2, int64_t{slice});
  if (!s.Step()) return std::nullopt;
  return VersionRow{s.Int(0), static_cast<uint32_t>(s.Int(1)), static_cast<int>(s.Int(2)), s.Int(3) != 0, s.Int(4)};
}

// A tombstone is dead when it hides nothing: the chain below has no version of the key, or already
// ends in a tombstone. That chain must leave out the slice itself, or each tombstone would find
// itself.
std::vector<VersionRow> Archive::DeadTombstones(uint32_t slice, const Chain& below) {
  std::vector<VersionRow> dead;
  Statement s(db(), "SELECT id, key FROM versions WHERE slice=?1 AND kind=?2");
  s.Bind(1, int64_t{slice}).Bind(2, int64_t{kTombstone});
  while (s.Step()) {
    const std::optional<VersionRow> older = Resolve(s.Blob(1), below);
    if (!older || older->kind == kTombstone) dead.push_back(VersionRow{s.Int(0), slice, kTombstone, true, 0});
  }
  return dead;
}

void Archive::DropVersion(const VersionRow& row) {
  // Must precede the delete: once the highest id is gone, the table no longer shows it was used.
  KeepVersionHigh();
  Statement(db(), "DELETE FROM versions WHERE id=?1").Bind(1, row.id).Run();
  // Comes after the delete, or the row just dropped would still count as a user of the content.
  if (row.content) DropContentIfUnused(row.content);
}

// Zero means not read yet. With a mark of 9 and a highest row of 7, the first id is 10.
int64_t Archive::NewVersionId() {
  if (nextVersion_ == 0) {
    Statement high(db(),
                   "SELECT max(coalesce((SELECT value FROM config WHERE name='version_high'), 0),"
                   " coalesce((SELECT max(id) FROM versions), 0))");
    high.Step();
    nextVersion_ = high.Int(0) + 1;
  }
  // An id taken by a write that is undone stays taken: ids may skip.
  return nextVersion_++;
}

// In an empty table the maximum is null, the comparison fails and the mark stays.
void Archive::KeepVersionHigh() {
  // Written only when the mark rises: a run of deletions with no new
  // version between them writes it once.
  Statement(db(),
            "INSERT OR REPLACE INTO config(name, value) SELECT 'version_high', high FROM"
            " (SELECT max(id) AS high FROM versions)"
            " WHERE high > coalesce((SELECT value FROM config WHERE name='version_high'), 0)")
      .Run();
}

void Archive::DropContentIfUnused(int64_t content) {
  Statement use(db(), "SELECT 1 FROM versions WHERE content=?1 LIMIT 1");
  use.Bind(1, content);
  if (use.Step()) return;
  if (parked_ && parked_->Content() == content) ForgetParked();  // its bytes go with the content
  DropChunks(content, -1, 0);
  Statement(db(), "DELETE FROM streams WHERE content=?1").Bind(1, content).Run();
}

}  // namespace Kelvet
