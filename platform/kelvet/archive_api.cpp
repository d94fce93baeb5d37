// The function interface of archives, metadata and slices.
#include <algorithm>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/kelvet/engine.h"

using namespace Kelvet;

namespace {

// Bodies passed to Guarded dereference the handle without a check of their own, so a null handle
// has to be stopped there, on the null that this returns.
Archive* Of(remote_archive* a) { return a ? a->archive.get() : nullptr; }

// The metadata text of key as this handle sees it; nullopt without a value.
std::optional<std::string> StoredMeta(Archive& a, int key) {
  Statement s(a.db(), "SELECT value FROM meta WHERE key=?1");
  s.Bind(1, int64_t{key});
  if (!s.Step()) return std::nullopt;
  // The text is copied because the statement that supplies it ends with this function. A stored
  // empty text comes back as an empty string, which callers can tell from nullopt.
  return std::string(s.Blob(0));
}

void Fill(ar_slice_info* out, const SliceRow& r) {
  out->type = r.type;
  out->state = r.state;
  // A finished slice still counts as uncommitted here; only remote_archive_commit moves it on to
  // kCommitted.
  out->committed = r.state == kCommitted ? 1 : 0;
  out->number = r.number;
  out->created_ms = r.createdMs;
  out->committed_ms = r.committedMs;
  out->user_size = r.userSize;
  out->stored_size = r.storedSize;
}

// The user data and stored sizes of what a slice holds itself (its data
// versions; references and links store nothing).
void RecountSizes(Archive& a, uint32_t number) {
  // IN tests each streams row once, so content shared by several versions counts once: two keys on
  // one content of 5 bytes give 5, not 10. SUM over no rows is NULL, which COALESCE turns into 0
  // for a slice without data.
  Statement user(a.db(),
                 "SELECT COALESCE(SUM(size), 0) FROM streams WHERE content IN"
                 " (SELECT content FROM versions WHERE slice=?1 AND kind=?2)");
  user.Bind(1, int64_t{number}).Bind(2, int64_t{kData}).Step();
  // Stored bytes lie in extents or directly in chunk rows, so both sums are added: extents of 4096
  // and chunk data of 100 give 4196.
  Statement stored(a.db(),
                   "SELECT (SELECT COALESCE(SUM(size), 0) FROM extents WHERE content IN"
                   " (SELECT content FROM versions WHERE slice=?1 AND kind=?2))"
                   " + (SELECT COALESCE(SUM(length(data)), 0) FROM chunks WHERE content IN"
                   " (SELECT content FROM versions WHERE slice=?1 AND kind=?2))");
  stored.Bind(1, int64_t{number}).Bind(2, int64_t{kData}).Step();
  Statement(a.db(), "UPDATE slices SET user_size=?2, stored_size=?3 WHERE number=?1")
      .Bind(1, int64_t{number})
      .Bind(2, user.Int(0))
      .Bind(3, stored.Int(0))
      .Run();
}

// A listing's own copy of the matching rows, so slices added or removed later don't disturb it. It
// shares ownership of the archive, which may therefore outlive the handle.
struct SliceListState {
  std::shared_ptr<Archive> archive;
  std::vector<SliceRow> rows;
  size_t next = 0;
};

// Returns 1 with list->current filled, or 0 at the end with current left as it was. For rows 3, 4,
// 5 three calls return 1, and later ones keep returning 0.
int Advance(ar_slice_list* list, SliceListState* state) {
  if (state->next >= state->rows.size()) return 0;
  Fill(&list->current, state->rows[state->next++]);
  return 1;
}

}  // namespace

remote_archive* remote_archive_alloc(vqn_process* process) {
  auto* a = new (std::nothrow) remote_archive;
  if (!a) return nullptr;
  // No exception leaves this function: if the archive can't be built, the handle is deleted and
  // the caller gets null, as when the first allocation fails.
  try {
    a->archive = std::make_shared<Archive>(process);
  } catch (...) {
    delete a;
    return nullptr;
  }
  return a;
}

int remote_archive_open(remote_archive* archive, remote_dir* dir, const char* file_name, int mode) {
  if (!dir || !IsPlainFileName(file_name)) return AR_ERR_INVALID;
  // Opening and closing pass false where the other guarded calls pass true: both must also work on
  // a handle whose archive isn't open, as when a handle is freed without ever being opened.
  return Guarded(Of(archive), false, [&] {
    archive->archive->Open(dir->path, file_name, mode);
    return AR_OK;
  });
}

int remote_archive_close(remote_archive* archive) {
  return Guarded(Of(archive), false, [&] {
    archive->archive->Close();
    return AR_OK;
  });
}

void remote_archive_free(remote_archive* archive) {
  if (!archive) return;
  // Closed explicitly, because a slice list may still share the archive and deleting the handle
  // alone would then not end it.
  remote_archive_close(archive);
  delete archive;
}

const char* archive_get_meta(remote_archive* archive, int key) {
  // Stays null both when the key has no value and when the call fails; the caller can't tell the
  // two apart.
  const char* result = nullptr;
  Guarded(Of(archive), true, [&] {
    Archive& a = *archive->archive;
    // The pointer handed out must outlive the local string, so the text is moved into the
    // archive's keeping first.
    if (std::optional<std::string> stored = StoredMeta(a, key)) result = a.KeepMeta(key, std::move(*stored));
    return AR_OK;
  });
  return result;
}

int archive_set_meta(remote_archive* archive, int key, const char* value) {
  return Guarded(Of(archive), true, [&] {
    Archive& a = *archive->archive;
    // Checked before the comparison below, so a read-only handle is refused even when the value
    // wouldn't change.
    a.RequireWritable();
    // An unchanged value is neither written nor committed again: phones send
    // their device, and with it its name, at every backup, and each commit
    // costs syncs of the data file and of the database.
    const std::optional<std::string> stored = StoredMeta(a, key);
    // A null value means removal, which is a no-op when nothing is stored. An empty text is a
    // value: set on an absent key, it differs from nullopt and is written.
    if (value ? stored == std::string_view(value) : !stored) return AR_OK;
    WriteScope scope(a);
    if (value)
      Statement(a.db(), "INSERT OR REPLACE INTO meta(key, value) VALUES(?1, ?2)")
          .Bind(1, int64_t{key})
          .Bind(2, std::string_view(value))
          .Run();
    else
      Statement(a.db(), "DELETE FROM meta WHERE key=?1").Bind(1, int64_t{key}).Run();
    scope.Done();
    // This commits the whole batch, including earlier writes still waiting in it, but leaves a
    // finished slice in the finished state.
    a.CommitBatch();  // readers see metadata at once
    return AR_OK;
  });
}

int remote_archive_slice_create_ex(remote_archive* archive, uint8_t type, uint8_t type2, int flags,
                                   uint64_t created_ms) {
  if ((type != AR_SLICE_FULL && type != AR_SLICE_DIFF) || type2 != type || flags != 0) return AR_ERR_INVALID;
  return Guarded(Of(archive), true, [&] {
    Archive& a = *archive->archive;
    a.RequireWriter();
    if (const SliceRow* open = a.OpenSlice()) {
      // A slice left open (by this or an earlier handle) is resumed.
      if (open->type != type) return AR_ERR_STATE;
      // The resumed slice keeps its original creation time; created_ms is ignored here.
      return AR_OK;
    }
    WriteScope scope(a);
    // No number is given: the database assigns it, and LastInsertId reads it back for the log. A
    // created_ms of 0 means now.
    Statement(a.db(), "INSERT INTO slices(type, state, created_ms) VALUES(?1, ?2, ?3)")
        .Bind(1, int64_t{type})
        .Bind(2, int64_t{kOpen})
        .Bind(3, static_cast<int64_t>(created_ms ? created_ms : NowMs()))
        .Run();
    scope.Done();
    vqn_log(VQN_LOG_INFO, "Archive '%s': slice %lld created (%s).", a.Path().c_str(),
            static_cast<long long>(a.db().LastInsertId()), type == AR_SLICE_FULL ? "full" : "differential");
    a.ReloadSlices();
    return AR_OK;
  });
}

int remote_archive_slice_finish_ex(remote_archive* archive, uint64_t committed_ms) {
  return Guarded(Of(archive), true, [&] {
    Archive& a = *archive->archive;
    uint32_t number = a.RequireOpenSlice().number;
    // Buffered bytes must reach the tables before RecountSizes sums them, or the recorded sizes
    // would be too small.
    a.FlushWrites();
    WriteScope scope(a);
    // The commit time is fixed here, not in remote_archive_commit, which changes the state only.
    Statement(a.db(), "UPDATE slices SET state=?2, committed_ms=?3 WHERE number=?1")
        .Bind(1, int64_t{number})
        .Bind(2, int64_t{kFinished})
        .Bind(3, static_cast<int64_t>(committed_ms ? committed_ms : NowMs()))
        .Run();
    RecountSizes(a, number);
    scope.Done();  // committed with the batch (by the commit that follows, as a rule)
    a.ReloadSlices();
    return AR_OK;
  });
}

int remote_archive_slice_finish(remote_archive* archive) { return remote_archive_slice_finish_ex(archive, 0); }

int remote_archive_commit(remote_archive* archive) {
  return Guarded(Of(archive), true, [&] {
    Archive& a = *archive->archive;
    a.RequireWriter();
    a.FlushWrites();
    int committed = 0;
    a.RunDurable([&] {
      Statement(a.db(), "UPDATE slices SET state=?1 WHERE state=?2")
          .Bind(1, int64_t{kCommitted})
          .Bind(2, int64_t{kFinished})
          .Run();
      // Read inside the body, because RunDurable may update free_space afterwards and that would
      // replace the count.
      committed = a.db().Changes();
    });
    a.ReloadSlices();
    a.ReleaseFreeSpace();
    if (committed) vqn_log(VQN_LOG_INFO, "Archive '%s': %d slice(s) committed.", a.Path().c_str(), committed);
    return AR_OK;
  });
}

int remote_archive_slice_last(remote_archive* archive, ar_slice_info* out, int reserved, int committed_only) {
  (void)reserved;
  if (!out) return AR_ERR_INVALID;
  return Guarded(Of(archive), true, [&] {
    ReadScope scope(*archive->archive);
    const std::vector<SliceRow>& rows = archive->archive->Slices();
    // Searches from the newest slice back. With slices 1 to 4 committed and 5 open, a writer gets
    // 5, or 4 when committed_only is set.
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
      if (committed_only && it->state != kCommitted) continue;
      Fill(out, *it);
      return AR_OK;
    }
    return AR_ERR_NOT_FOUND;
  });
}

int remote_archive_slice_rm(remote_archive* archive, uint32_t number) {
  return Guarded(Of(archive), true, [&] {
    Archive& a = *archive->archive;
    a.RequireWriter();
    const std::vector<SliceRow>& rows = a.Slices();
    auto it = std::find_if(rows.begin(), rows.end(), [&](const SliceRow& r) { return r.number == number; });
    if (it == rows.end()) return AR_ERR_NOT_FOUND;
    // Copies, so that the steps below don't depend on the cached rows, which are reloaded at the
    // end.
    SliceRow removed = *it;
    std::optional<SliceRow> next;
    // The successor is the neighbour in the list, not number + 1: removing 2 from 1, 2, 4 gives 4.
    // It may itself be open.
    if (removed.state != kOpen && it + 1 != rows.end()) next = *(it + 1);
    std::vector<SliceRow> kept;  // the slices once this one is gone
    std::copy_if(rows.begin(), rows.end(), std::back_inserter(kept),
                 [&](const SliceRow& r) { return r.number != number; });
    a.FlushWrites();
    a.RunDurable([&] {
      std::vector<int64_t> contents;
      {
        // Collected before versions move or are deleted, as afterwards this slice number would no
        // longer find them.
        Statement s(a.db(), "SELECT DISTINCT content FROM versions WHERE slice=?1 AND content IS NOT NULL");
        s.Bind(1, int64_t{number});
        while (s.Step()) contents.push_back(s.Int(0));
      }
      // If slice 1 holds a and b and differential slice 2 holds its own b, only a moves; the old b
      // goes with the delete below. A full successor takes nothing over.
      if (next && next->type == AR_SLICE_DIFF) {
        // The next slice was read over this one: what it took from it moves
        // into it, so that its content stays as it was. Over a removed full
        // slice it becomes full itself.
        Statement(
            a.db(),
            "UPDATE versions SET slice=?2 WHERE slice=?1 AND key NOT IN (SELECT key FROM versions WHERE slice=?2)")
            .Bind(1, int64_t{number})
            .Bind(2, int64_t{next->number})
            .Run();
        if (removed.type == AR_SLICE_FULL)
          Statement(a.db(), "UPDATE slices SET type=?2 WHERE number=?1")
              .Bind(1, int64_t{next->number})
              .Bind(2, int64_t{AR_SLICE_FULL})
              .Run();
        // An open successor gets its sizes when it is finished.
        if (next->state != kOpen) RecountSizes(a, next->number);
      }
      a.KeepVersionHigh();
      Statement(a.db(), "DELETE FROM versions WHERE slice=?1").Bind(1, int64_t{number}).Run();
      // The next slice read over this one: its deletions of what only this
      // slice held now hide nothing.
      if (next && next->type == AR_SLICE_DIFF) {
        // Runs after the delete, so the removed versions no longer count as something to hide. The
        // chain is built from kept because the cached rows still include the removed slice.
        for (const VersionRow& dead : a.DeadTombstones(next->number, ChainAmong(kept, next->number - 1)))
          a.DropVersion(dead);
      }
      // Comes last among the version changes: content that moved to the successor, or is shared
      // with another slice, still has a version referring to it and must stay.
      for (int64_t content : contents) a.DropContentIfUnused(content);
      Statement(a.db(), "DELETE FROM slices WHERE number=?1").Bind(1, int64_t{number}).Run();
    });
    a.ReloadSlices();
    vqn_log(VQN_LOG_INFO, "Archive '%s': slice %u removed.", a.Path().c_str(), number);
    a.ReleaseFreeSpace();
    return AR_OK;
  });
}

uint8_t remote_archive_current_slice_type(remote_archive* archive) {
  // 0 stands for no open slice and also for a failed call.
  uint8_t type = 0;
  Guarded(Of(archive), true, [&] {
    if (const SliceRow* open = archive->archive->OpenSlice()) type = open->type;
    return AR_OK;
  });
  return type;
}

int remote_archive_slice_list_start(remote_archive* archive, ar_slice_list* list, uint32_t start) {
  if (!list) return AR_ERR_INVALID;
  // Cleared before anything can fail, so releasing the list is harmless after an error. A list in
  // use must be released before it is started again, since its old state is overwritten here.
  list->state = nullptr;
  return Guarded(Of(archive), true, [&] {
    auto state = std::make_unique<SliceListState>();
    state->archive = archive->archive;
    bool descending = (list->flags & AR_SLICE_LIST_DESCENDING) != 0;
    list->start = start;
    ReadScope scope(*archive->archive);
    // The start is inclusive in both directions: among slices 1 to 5, ascending from 3 gives 3, 4,
    // 5 and descending from 2 gives 2, 1.
    for (const SliceRow& r : archive->archive->Slices())
      if (descending ? r.number <= start : r.number >= start) state->rows.push_back(r);
    if (descending) std::reverse(state->rows.begin(), state->rows.end());
    int status = Advance(list, state.get());
    // Ownership passes to the list only once nothing more can throw. An empty result also leaves a
    // state behind, so the list needs its release even when this returns 0.
    list->state = state.release();
    return status;
  });
}

int remote_archive_slice_list_next(ar_slice_list* list) {
  if (!list || !list->state) return AR_ERR_INVALID;
  // Works on the copied rows alone, so it needs neither Guarded nor a read transaction.
  return Advance(list, static_cast<SliceListState*>(list->state));
}

void remote_archive_slice_list_release(ar_slice_list* list) {
  if (!list) return;
  delete static_cast<SliceListState*>(list->state);
  // With the pointer cleared, a second release deletes null, which does nothing.
  list->state = nullptr;
}
