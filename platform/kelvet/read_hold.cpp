// Read snapshots held across calls, and the data and content versions of a
// handle.
#include "platform/kelvet/engine.h"

using namespace Kelvet;

namespace {

// A null handle becomes a null Archive here, but the lambdas below dereference the handle
// unchecked, so they must not run for one.
Archive* Of(remote_archive* a) { return a ? a->archive.get() : nullptr; }

}  // namespace

int remote_archive_read_hold(remote_archive* archive) {
  return Guarded(Of(archive), true, [&] {
    archive->archive->db().HoldReads();
    return AR_OK;
  });
}

int remote_archive_read_release(remote_archive* archive) {
  return Guarded(Of(archive), true, [&] {
    // Has to accept a release with no hold before it: the tests expect 0 for that.
    archive->archive->db().ReleaseReads();
    return AR_OK;
  });
}

int remote_archive_data_version(remote_archive* archive, uint64_t* version) {
  if (!version) return AR_ERR_INVALID;
  return Guarded(Of(archive), true, [&] {
    Archive& a = *archive->archive;
    ReadScope scope(a);
    *version = static_cast<uint64_t>(a.db().DataVersion());
    return AR_OK;
  });
}

int remote_archive_content_version(remote_archive* archive, uint64_t* data, uint64_t* changes) {
  // Checked first, so when either pointer is null neither value is written.
  if (!data || !changes) return AR_ERR_INVALID;
  return Guarded(Of(archive), true, [&] {
    Archive& a = *archive->archive;
    // One scope spans both reads below, so keep them together inside it.
    ReadScope scope(a);
    *data = static_cast<uint64_t>(a.db().DataVersion());
    *changes = static_cast<uint64_t>(a.db().ContentChanges());
    return AR_OK;
  });
}
