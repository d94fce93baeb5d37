// Listings: the direct children of a parent key in a slice's view, read in
// batches from the (parent, key, slice) index so that a page costs the same
// whatever the number of siblings; and the versions of one key.
#include <deque>

#include "platform/kelvet/engine.h"

using namespace Kelvet;

namespace {

// Rows per batch when the caller's page size is unknown, and after its page.
constexpr int64_t kBatchRows = 256;

struct Entry {
  std::string key;
  uint32_t slice = 0;
  int kind = kData;
  int64_t id = 0;
};

struct ItemListState {
  std::shared_ptr<Archive> archive;
  std::string parent;
  std::string from;  // next key to read (inclusive)
  uint32_t slice = 0;
  uint8_t flags = 0;
  int64_t firstBatch = kBatchRows;
  bool exhausted = false;
  std::deque<Entry> pending;
  Entry current;
};

// Reads the next batch of children into state->pending.
void FetchBatch(Archive& a, ItemListState& state) {
  ReadScope scope(a);
  Chain chain = a.ChainOf(state.slice);
  if (chain.Empty()) {
    state.exhausted = true;
    return;
  }
  int64_t limit = state.firstBatch;
  state.firstBatch = kBatchRows;
  for (;;) {
    Statement s(a.db(),
                "SELECT key, slice, kind, id FROM versions WHERE parent=?1 AND key>=?2 AND slice BETWEEN ?3 AND ?4"
                " ORDER BY key, slice DESC LIMIT ?5");
    s.Bind(1, std::string_view(state.parent)).Bind(2, std::string_view(state.from));
    s.Bind(3, int64_t{chain.lo}).Bind(4, int64_t{chain.hi}).Bind(5, limit);
    std::vector<Entry> rows;
    while (s.Step()) {
      Entry e;
      e.key.assign(s.Blob(0));
      e.slice = static_cast<uint32_t>(s.Int(1));
      e.kind = static_cast<int>(s.Int(2));
      e.id = s.Int(3);
      rows.push_back(std::move(e));
    }
    bool full = static_cast<int64_t>(rows.size()) == limit;
    if (full && rows.front().key == rows.back().key) {
      limit *= 2;  // one key with more versions than a batch holds
      continue;
    }
    // When the batch is full its last key may miss versions: it is read again
    // with the next batch.
    std::string cut = full ? rows.back().key : std::string();
    std::string lastKey;
    bool taken = false;
    for (Entry& e : rows) {
      if (full && e.key == cut) break;
      if (taken && e.key == lastKey) continue;
      if (e.key != lastKey) {
        lastKey = e.key;
        taken = false;
      }
      if (!chain.Contains(e.slice)) continue;
      taken = true;  // the newest version in the view decides
      if (e.kind == kTombstone && !(state.flags & AR_LIST_SHOW_DELETED)) continue;
      state.pending.push_back(std::move(e));
    }
    if (full) {
      state.from = cut;
    } else {
      state.exhausted = true;
    }
    return;
  }
}

int Advance(ar_item_list* list, ItemListState& state) {
  Archive& a = *state.archive;
  while (state.pending.empty() && !state.exhausted) FetchBatch(a, state);
  if (state.pending.empty()) {
    list->key = nullptr;
    list->key_size = 0;
    return 0;
  }
  state.current = std::move(state.pending.front());
  state.pending.pop_front();
  const Entry& e = state.current;
  list->key = e.key.data();
  list->key_size = static_cast<uint32_t>(e.key.size());
  list->deleted = e.kind == kTombstone ? 1 : 0;
  list->deleted_slice = e.kind == kTombstone ? e.slice : 0;
  list->replaced_mark = 0;
  if ((state.flags & AR_LIST_SHOW_CHANGES) && e.slice == state.slice && e.kind != kReference && state.slice > 1) {
    // The version this entry replaces: the one the previous slice's view shows.
    ReadScope scope(a);
    if (auto older = a.Resolve(e.key, a.ChainOf(state.slice - 1)); older && older->kind != kTombstone)
      list->replaced_mark = static_cast<uint64_t>(older->id);
  }
  return 1;
}

struct VersionListState {
  std::vector<std::pair<uint32_t, bool>> versions;  // slice, deleted
  size_t next = 0;
};

int Advance(ar_version_list* list, VersionListState& state) {
  if (state.next >= state.versions.size()) return 0;
  list->version_slice = state.versions[state.next].first;
  list->deleted = state.versions[state.next].second ? 1 : 0;
  ++state.next;
  return 1;
}

}  // namespace

int remote_archive_item_list_start(remote_archive* archive, ar_item_list* list) {
  if (!list || !archive) return AR_ERR_INVALID;
  list->state = nullptr;
  if ((!list->parent && list->parent_size) || (!list->start_key && list->start_key_size)) return AR_ERR_INVALID;
  return Guarded(archive->archive.get(), true, [&] {
    Archive& a = *archive->archive;
    a.RequireUnlocked();
    a.FlushWrites();
    auto state = std::make_unique<ItemListState>();
    state->archive = archive->archive;
    state->parent.assign(list->parent ? list->parent : "", list->parent_size);
    state->from.assign(list->start_key ? list->start_key : "", list->start_key_size);
    if (state->from < state->parent) state->from = state->parent;
    state->slice = list->slice;
    state->flags = list->flags;
    // A page of n entries reads n + 1 rows: the extra row shows whether the
    // last entry's key has further versions.
    if (list->page_size) state->firstBatch = int64_t{list->page_size} + 1;
    int status = Advance(list, *state);
    list->state = state.release();
    return status;
  });
}

int remote_archive_item_list_next(ar_item_list* list) {
  if (!list || !list->state) return AR_ERR_INVALID;
  auto& state = *static_cast<ItemListState*>(list->state);
  return Guarded(state.archive.get(), true, [&] {
    state.archive->RequireUnlocked();
    return Advance(list, state);
  });
}

void remote_archive_item_list_release(ar_item_list* list) {
  if (!list) return;
  delete static_cast<ItemListState*>(list->state);
  list->state = nullptr;
}

int remote_archive_item_list_versions_start(remote_archive* archive, ar_version_list* list) {
  if (!list || !archive) return AR_ERR_INVALID;
  list->state = nullptr;
  return Guarded(archive->archive.get(), true, [&] {
    Archive& a = *archive->archive;
    ar_key key{list->key, list->key_size, 0};
    std::string_view k = KeyOf(&key);
    a.RequireUnlocked();
    ReadScope scope(a);
    Chain chain = a.ChainOf(list->slice);
    auto state = std::make_unique<VersionListState>();
    if (!chain.Empty()) {
      Statement s(a.db(),
                  "SELECT slice, kind FROM versions WHERE key=?1 AND slice BETWEEN ?2 AND ?3 ORDER BY slice DESC");
      s.Bind(1, k).Bind(2, int64_t{chain.lo}).Bind(3, int64_t{chain.hi});
      while (s.Step()) {
        uint32_t slice = static_cast<uint32_t>(s.Int(0));
        if (chain.Contains(slice)) state->versions.emplace_back(slice, s.Int(1) == kTombstone);
      }
    }
    int status = Advance(list, *state);
    list->state = state.release();
    return status;
  });
}

int remote_archive_item_list_versions_next(ar_version_list* list) {
  if (!list || !list->state) return AR_ERR_INVALID;
  return Advance(list, *static_cast<VersionListState*>(list->state));
}

void remote_archive_item_list_versions_release(ar_version_list* list) {
  if (!list) return;
  delete static_cast<VersionListState*>(list->state);
  list->state = nullptr;
}
