// Items: versions of keys in slices, tombstones, references and links.
#include <cstring>
#include <optional>

#include "platform/kelvet/engine.h"

using namespace Kelvet;

namespace {

// A null handle gives a null archive, which Guarded answers with AR_ERR_INVALID before it runs the
// body. The bodies below therefore use their handle without checking it again.
Archive* Of(remote_archive* a) { return a ? a->archive.get() : nullptr; }
Archive* Of(remote_item* i) { return i ? i->archive.get() : nullptr; }

// Inserts a version of key in slice, replacing `held`: the version the slice
// holds, as VersionIn answered it in this call.
int64_t PutVersion(Archive& a, std::string_view key, uint32_t slice, int kind, bool complete, int64_t content,
                   const std::optional<VersionRow>& held) {
  // The old row goes first, so that a slice never holds two versions of one key.
  if (held) a.DropVersion(*held);
  const int64_t id = a.NewVersionId();
  Statement s(a.db(),
              "INSERT INTO versions(id, key, parent, slice, kind, complete, content)"
              " VALUES(?7, ?1, ?2, ?3, ?4, ?5, ?6)");
  s.Bind(1, key).Bind(2, ParentOf(key)).Bind(3, int64_t{slice}).Bind(4, int64_t{kind}).Bind(5, int64_t{complete});
  s.Bind(7, id);
  // Content 0 stands for "none" and is stored as NULL: a tombstone keeps it so, a new data version
  // only until its own id is filled in.
  if (content)
    s.Bind(6, content);
  else
    s.BindNull(6);
  s.Run();
  return id;
}

// The same where the caller has not looked at the slice's version.
int64_t PutVersion(Archive& a, std::string_view key, uint32_t slice, int kind, bool complete, int64_t content) {
  // For callers that resolved the key through a chain of slices, which does not tell what the open
  // slice itself holds.
  return PutVersion(a, key, slice, kind, complete, content, a.VersionIn(key, slice));
}

// The caller owns the result and gives it back through remote_archive_item_close.
remote_item* MakeItem(remote_archive* archive, std::string_view key, const VersionRow& row, bool writable) {
  auto* item = new remote_item;
  item->archive = archive->archive;
  item->key.assign(key.data(), key.size());
  item->version = row;
  item->writable = writable;
  return item;
}

// What every change of an item starts from: the archive, which must be
// unlocked and have an open slice, the item's key, and the open slice.
struct ItemChange {
  Archive& archive;
  // Points into the caller's ar_key, so it must not outlive the call; MakeItem copies the bytes.
  std::string_view key;
  uint32_t open;
};

// Reports a bad key or state by throwing, so it has to run inside a Guarded body, which turns the
// Failure into a status.
ItemChange BeginItemChange(remote_archive* archive, const ar_key* key) {
  Archive& a = *archive->archive;
  std::string_view k = KeyOf(key);
  a.RequireUnlocked();
  return ItemChange{a, k, a.RequireOpenSlice().number};
}

uint32_t NewestSlice(Archive& a) {
  const std::vector<SliceRow>& rows = a.Slices();
  return rows.empty() ? 0 : rows.back().number;
}

}  // namespace

int remote_archive_item_query(remote_archive* archive, const ar_key* key, uint32_t slice, remote_item** out) {
  // Checked outside Guarded, because *out is cleared before anything can fail: on every later
  // error the caller finds null there.
  if (!out) return AR_ERR_INVALID;
  *out = nullptr;
  return Guarded(Of(archive), true, [&] {
    Archive& a = *archive->archive;
    std::string_view k = KeyOf(key);
    a.RequireUnlocked();
    a.FlushOpenWrites();
    ReadScope scope(a);
    // UINT32_MAX asks for the newest slice: with slices 1, 2 and 3 it becomes 3, and with no
    // slices 0.
    auto row = a.Resolve(k, a.ChainOf(slice == UINT32_MAX ? NewestSlice(a) : slice));
    // A tombstone ends the search: the key reads as missing even if an older slice has data for
    // it.
    if (!row || row->kind == kTombstone) return AR_ERR_NOT_FOUND;
    *out = MakeItem(archive, k, *row, false);
    return AR_OK;
  });
}

int remote_archive_item_add(remote_archive* archive, const ar_key* key, int flags, remote_item** out) {
  if (!out || flags != 0) return AR_ERR_INVALID;
  *out = nullptr;
  return Guarded(Of(archive), true, [&] {
    auto [a, k, open] = BeginItemChange(archive, key);
    auto existing = a.VersionIn(k, open);
    if (existing && existing->kind == kData) {
      // Added again in the same slice: reopened with its streams.
      *out = MakeItem(archive, k, *existing, true);
      return AR_OK;
    }
    // Reached when the open slice has no version of the key, or a tombstone, link or reference,
    // which the new data version replaces.
    WriteScope scope(a);
    int64_t id = PutVersion(a, k, open, kData, false, 0, existing);
    // A data version is its own content: version 41 gets content 41. Links and references copy
    // that number instead, and so share its streams.
    Statement(a.db(), "UPDATE versions SET content=?1 WHERE id=?1").Bind(1, id).Run();
    scope.Done();
    *out = MakeItem(archive, k, VersionRow{id, open, kData, false, id}, true);
    return AR_OK;
  });
}

int remote_archive_item_del(remote_archive* archive, const ar_key* key, int flags) {
  (void)flags;
  return Guarded(Of(archive), true, [&] {
    auto [a, k, open] = BeginItemChange(archive, key);
    // Looks only below the open slice, to learn whether the key would still be visible without it.
    // If k is in slice 2 and slice 3 is open, slice 3 needs a tombstone; if k is only in slice 3,
    // dropping that version is enough. A key found nowhere is still AR_OK.
    auto older = a.Resolve(k, a.ChainBelowOpen());
    WriteScope scope(a);
    if (older && older->kind != kTombstone) {
      PutVersion(a, k, open, kTombstone, true, 0);
    } else if (auto mine = a.VersionIn(k, open)) {
      a.DropVersion(*mine);
    }
    scope.Done();
    return AR_OK;
  });
}

int remote_archive_item_link(remote_archive* archive, const ar_key* link_key, const ar_key* item_key) {
  return Guarded(Of(archive), true, [&] {
    std::string_view target = KeyOf(item_key);
    auto [a, link, open] = BeginItemChange(archive, link_key);
    auto existing = a.VersionIn(link, open);
    // Only the open slice is checked: a version in an older slice does not prevent the link, and a
    // tombstone here is replaced by it.
    if (existing && existing->kind != kTombstone) return AR_ERR_EXISTS;
    auto row = a.Resolve(target, a.ChainOf(open));
    if (!row || row->kind == kTombstone) return AR_ERR_NOT_FOUND;
    WriteScope scope(a);
    // The link records the target's content, not its key, so a newer version of the target does
    // not redirect it.
    PutVersion(a, link, open, kLink, true, row->content, existing);
    scope.Done();
    return AR_OK;
  });
}

int remote_archive_item_add_ref(remote_archive* archive, const ar_key* key, uint32_t slice, int flags) {
  (void)flags;
  return Guarded(Of(archive), true, [&] {
    auto [a, k, open] = BeginItemChange(archive, key);
    if (slice == UINT32_MAX) slice = open - 1;  // the newest slice before the open one
    // A reference must point below the open slice: with slice 4 open, UINT32_MAX has become 3, and
    // an explicit 4 is refused.
    if (slice >= open) return AR_ERR_INVALID;
    auto row = a.Resolve(k, a.ChainOf(slice));
    if (!row || row->kind == kTombstone) return AR_ERR_NOT_FOUND;
    WriteScope scope(a);
    // Takes over the source's complete flag, so a reference to an unfinished item is unfinished
    // too.
    PutVersion(a, k, open, kReference, row->complete, row->content);
    scope.Done();
    return AR_OK;
  });
}

void remote_archive_item_close(remote_item* item) { delete item; }

int remote_archive_item_complete(remote_item* item) {
  return Guarded(Of(item), true, [&] {
    if (!item->writable) return AR_ERR_READONLY;
    Archive& a = *item->archive;
    // Pending writes go out before the flag is set, so that a version is not marked complete ahead
    // of its data.
    a.FlushWrites();
    WriteScope scope(a);
    Statement(a.db(), "UPDATE versions SET complete=1 WHERE id=?1").Bind(1, item->version.id).Run();
    if (a.db().Changes() == 0) return AR_ERR_NOT_FOUND;  // replaced since it was opened
    scope.Done();
    // Changed only after the scope is done, so a failed update leaves the item's own flag as it
    // was.
    item->version.complete = true;
    return AR_OK;
  });
}

int remote_archive_item_is_complete(remote_item* item) {
  return Guarded(Of(item), true, [&] {
    Statement s(item->archive->db(), "SELECT complete FROM versions WHERE id=?1");
    s.Bind(1, item->version.id);
    // Read afresh, since another handle may have completed the version; if its row is gone, the
    // last known flag is the answer.
    if (s.Step()) item->version.complete = s.Int(0) != 0;
    return item->version.complete ? 1 : 0;
  });
}

int remote_archive_item_get_key(remote_item* item, ar_key* out) {
  if (!item || !out) return AR_ERR_INVALID;
  // The bytes stay the item's: they are valid until it is closed and must not be freed by the
  // caller.
  out->data = item->key.data();
  out->size = static_cast<uint32_t>(item->key.size());
  out->reserved = 0;
  return AR_OK;
}

uint64_t remote_archive_item_get_mark(remote_item* item) { return item ? static_cast<uint64_t>(item->version.id) : 0; }

int remote_archive_item_has_stream(remote_item* item, uint8_t id) {
  return Guarded(Of(item), true, [&] {
    item->archive->FlushOpenWrites();  // a parked stream's row is there
    ReadScope scope(*item->archive);
    return item->archive->StreamSize(item->version.content, id) ? 1 : 0;
  });
}

int remote_archive_item_get_stream_ids(remote_item* item, uint8_t* ids, uint32_t* count) {
  if (!ids || !count) return AR_ERR_INVALID;
  return Guarded(Of(item), true, [&] {
    Statement s(item->archive->db(), "SELECT stream FROM streams WHERE content=?1 ORDER BY stream");
    // Streams are found by content, not by version id, so a link or reference lists those of its
    // source.
    s.Bind(1, item->version.content);
    // `count` is output only and does not limit the loop: `ids` needs room for 256 entries, one
    // for each possible uint8_t id.
    uint32_t n = 0;
    while (s.Step() && n < 256) ids[n++] = static_cast<uint8_t>(s.Int(0));
    *count = n;
    return AR_OK;
  });
}
