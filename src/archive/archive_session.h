// One opened archive, shared by the archivers of a login session: its slices
// (backups), metadata and encryption, and the writers and readers of its
// items. The implementations say which operations may run concurrently.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "archive/item_writer.h"
#include "archive/items_reader.h"
#include "common/non_copyable.h"
#include "common/ustring.h"

namespace ArchiveServer {

class ArchiveScheme;

inline constexpr std::uint64_t kNoSliceId = ~std::uint64_t{0};

// One slice (one backup).
struct SliceInfo {
  // The engine's slice number, widened; kNoSliceId: no slice was found.
  std::uint64_t id = kNoSliceId;
  std::uint64_t creationTime = 0;  // seconds
  std::uint64_t commitTime = 0;    // seconds
  std::uint64_t userDataSize = 0;
  std::uint64_t compressedSize = 0;
  bool committed = false;
};

struct SliceQuery {
  // The slice number the list begins at; 0: the first in the chosen order.
  std::uint64_t start = 0;
  // The largest number of slices to return; 0: no limit.
  std::uint32_t limit = 0;
  bool descending = false;
};

struct SliceList {
  std::vector<SliceInfo> items;
  // The slice the next page begins with; 0 when the list ended.
  std::uint64_t next = 0;
};

// The archive metadata the system keeps; other ids are refused.
enum class MetaId : int {
  DeviceId = 0,
  ArchiveType = 1,
  DeviceType = 2,
  Version = 3,
  DisplayName = 4,
};

// Inheritance types of CreateItemWriter.
inline constexpr int kDifferentialBackup = 1;
inline constexpr int kInheritanceBackup = 2;

// What a session's reads see of its archive: two equal known versions read
// the same content, whoever wrote, committed or removed backups in between.
// The unknown version (the default) equals none, itself included: a session
// that cannot tell gives it, and nothing read may then be kept.
struct ContentVersion {
  bool known = false;
  std::uint64_t data = 0;        // the engine's data version: commits of other handles
  std::uint64_t changes = 0;     // the rows the session's own handle has changed
  std::uint64_t generation = 0;  // the session's changes of what it may read (passwords, reopening)

  friend bool operator==(const ContentVersion& a, const ContentVersion& b) {
    return a.known && b.known && a.data == b.data && a.changes == b.changes && a.generation == b.generation;
  }
};

// While it lives, the reads of the thread that took it (ArchiveSession::
// HoldReads) share one snapshot of the archive. Move-only; an empty one holds
// nothing.
class HeldReads {
 public:
  HeldReads() = default;
  // `hold` ends the hold when the last owner lets go of it.
  explicit HeldReads(std::shared_ptr<void> hold) : hold_(std::move(hold)) {}
  HeldReads(HeldReads&&) noexcept = default;
  HeldReads& operator=(HeldReads&&) noexcept = default;
  HeldReads(const HeldReads&) = delete;
  HeldReads& operator=(const HeldReads&) = delete;
  ~HeldReads() = default;

 private:
  std::shared_ptr<void> hold_;
};

class ArchiveSession : public Common::NonCopyable {
 public:
  virtual ~ArchiveSession() = default;
  virtual Common::UString GetArchiveId() = 0;
  virtual std::shared_ptr<ArchiveScheme> GetScheme(std::uint64_t sliceId) = 0;
  // kind: kItemsReaderChildren (or 0) for the children of the path,
  // kItemsReaderSingle for the one item at the path. Callers pass depth -1.
  virtual std::shared_ptr<ItemsReader> CreateItemsReader(const Common::UString& path, std::uint32_t kind,
                                                         const PageOffset& offset, std::uint64_t sliceId,
                                                         std::int32_t depth, bool showDeleted, bool showChanges) = 0;
  // The root writer of a new slice.
  virtual std::shared_ptr<ItemWriter> CreateItemWriter(int inheritanceType,
                                                       const std::shared_ptr<ArchiveScheme>& scheme) = 0;
  virtual std::shared_ptr<ItemWriter> CreateItemWriter(int inheritanceType,
                                                       const std::shared_ptr<ArchiveScheme>& scheme,
                                                       std::uint64_t creationTime) = 0;
  virtual SliceList ListSlices(const SliceQuery& query) = 0;
  virtual bool FindLastSlice(SliceInfo& info) = 0;
  // An uncommitted slice.
  virtual bool FindOpenedSlice(SliceInfo& info) = 0;
  virtual void RemoveSlice(std::uint32_t sliceId) = 0;
  virtual Common::UString GetMeta(MetaId id) = 0;
  virtual void SetMeta(MetaId id, const Common::UString& value) = 0;
  virtual bool GetEncryptionAlgorithm() = 0;
  virtual void SetEncryptionAlgorithm(const std::string& passwordId, const Common::UString& password) = 0;
  virtual bool UseEncryptionPassword(const std::string& passwordId, const Common::UString& password) = 0;
  virtual void SetEncryptionPassword(const std::string& passwordId, const Common::UString& password) = 0;
  // Holds the calling thread's reads of the open engine handle together while
  // the answer lives: they read one snapshot, so the file is locked and its
  // journal looked at once for the run instead of once a call. Keep it around
  // reads that follow one another on this thread, never across a wait for a
  // client or another task: no other handle can commit while it lasts. A call
  // of another thread or a write ends the snapshot early, and the next read
  // takes a new one. Empty where no engine handle is open; never fails.
  [[nodiscard]] virtual HeldReads HoldReads() { return {}; }
  // The content the calling thread's next reads see (unknown where this
  // session cannot tell, or has not opened its archive yet). Never fails.
  [[nodiscard]] virtual ContentVersion GetContentVersion() { return {}; }
  virtual void Noop() = 0;
  virtual void Commit() = 0;
  virtual void Commit(std::uint64_t commitTime) = 0;
};

}  // namespace ArchiveServer
