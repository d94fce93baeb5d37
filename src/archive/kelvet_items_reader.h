// Items readers over the archive engine: the children of a parent path, page
// by page and with their deletion and change state, or the one item at a path.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "archive/archive_api_remote.h"
#include "archive/items_reader.h"
#include "archive/kelvet_statistics.h"
#include "common/ustring.h"

namespace ArchiveServer {

// Kind kItemsReaderSingle reads the item at the path; kinds 0 and 1 its
// children (a "/" is appended to a non-empty path that lacks it). Only the
// low 32 bits of the slice id are used.
std::shared_ptr<ItemsReader> CreateKelvetItemsReader(std::shared_ptr<Kelvet::Remote::Archive> archive,
                                                     std::uint32_t kind, const Common::UString& path,
                                                     const PageOffset& offset, std::uint64_t sliceId, bool showDeleted,
                                                     bool showChanges, std::shared_ptr<KelvetStatistics> statistics);

class KelvetChildrenItemsReader final : public ItemsReader {
 public:
  // The parent path ends in "/".
  KelvetChildrenItemsReader(std::shared_ptr<Kelvet::Remote::Archive> archive, const Common::UString& parentPath,
                            std::uint64_t sliceId, std::shared_ptr<KelvetStatistics> statistics,
                            const PageOffset& offset, bool showDeleted, bool showChanges, std::uint32_t kind);
  ~KelvetChildrenItemsReader() override;

  Common::UString GetItemPath() override;
  std::int32_t GetChildrenDepth() override;
  std::shared_ptr<DataReader> CreateReader() override;
  bool IsValid() override;
  bool IsDeleted() override;
  bool IsModified() override;
  void MoveNext() override;
  void GetPageOffset(PageOffset& offset) override;

 private:
  void RequireCurrent() const;

  std::shared_ptr<Kelvet::Remote::Archive> archive_;
  std::string parentPath_;
  std::string startKey_;
  std::uint32_t sliceId_;
  bool showChanges_;
  std::shared_ptr<KelvetStatistics> statistics_;
  std::shared_ptr<Kelvet::Remote::ItemIterator> iterator_;
};

class KelvetSingleItemsReader final : public ItemsReader {
 public:
  KelvetSingleItemsReader(std::shared_ptr<Kelvet::Remote::Archive> archive, Common::UString path, std::uint64_t sliceId,
                          std::shared_ptr<KelvetStatistics> statistics, bool showDeleted);
  ~KelvetSingleItemsReader() override;

  Common::UString GetItemPath() override;
  std::int32_t GetChildrenDepth() override;
  std::shared_ptr<DataReader> CreateReader() override;
  bool IsValid() override;
  bool IsDeleted() override;
  bool IsModified() override;
  void MoveNext() override;
  void GetPageOffset(PageOffset& offset) override;

 private:
  std::shared_ptr<Kelvet::Remote::Archive> archive_;
  Common::UString itemId_;
  std::shared_ptr<KelvetStatistics> statistics_;
  std::shared_ptr<Kelvet::Remote::Item> item_;
  bool deleted_ = false;
};

}  // namespace ArchiveServer
