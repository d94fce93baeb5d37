// Backup policies: how each backup operation becomes item-writer calls. A
// differential backup records changes (stored and updated items, deletions,
// emptied streams); an inheritance backup writes a full slice whose unchanged
// items are references to the previous backup, and refuses updates,
// deletions and stream deletions with 0x2A00003. Policies hold no state and
// run on the caller's thread under the read-write archiver's lock.
#pragma once

#include <cstdint>
#include <memory>

#include "archive/data_reader.h"
#include "archive/item_writer.h"
#include "common/non_copyable.h"
#include "common/ustring.h"

namespace ArchiveServer {

class BackupActions : public Common::NonCopyable {
 public:
  virtual ~BackupActions() = default;
  // kDifferentialBackup or kInheritanceBackup.
  virtual int GetInheritanceType() = 0;
  // Stores the reader's content at the path; completes the item when asked.
  virtual void Put(const std::shared_ptr<ItemWriter>& root, const Common::UString& path,
                   const std::shared_ptr<DataReader>& reader, bool complete) = 0;
  virtual void Update(const std::shared_ptr<ItemWriter>& root, const Common::UString& path,
                      const std::shared_ptr<DataReader>& reader, bool complete) = 0;
  virtual void HardLink(const std::shared_ptr<ItemWriter>& root, const Common::UString& path,
                        std::unique_ptr<LinkList> links, bool flag) = 0;
  virtual void Delete(const std::shared_ptr<ItemWriter>& root, const Common::UString& path) = 0;
  // Empties each stream the reader lists.
  virtual void DeleteStream(const std::shared_ptr<ItemWriter>& root, const Common::UString& path,
                            const std::shared_ptr<DataReader>& reader) = 0;
  // Refers to the item at the path in the last backup (or slice `sliceId`).
  virtual void Link(const std::shared_ptr<ItemWriter>& root, const Common::UString& path, std::uint64_t sliceId) = 0;
  virtual void SetStreamSize(const std::shared_ptr<ItemWriter>& root, const Common::UString& path, std::uint8_t id,
                             std::uint64_t size) = 0;
};

std::unique_ptr<BackupActions> CreateDifferentialBackupActions();
std::unique_ptr<BackupActions> CreateInheritanceBackupActions();

// Copies the reader's properties (when it has any) and every stream it lists
// into the writer, 1 MiB per read; never completes the item.
void CopyItem(DataReader& reader, ItemWriter& writer);

}  // namespace ArchiveServer
