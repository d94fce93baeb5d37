// A forward cursor over the items of one backup. Calling order: while IsValid,
// read GetItemPath, IsDeleted, IsModified, CreateReader as needed, then
// MoveNext. A paging caller that has taken the items it wants calls MoveNext
// once more and then GetPageOffset: a reader created with that offset starts
// at the first item of the next page.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "archive/data_reader.h"
#include "common/non_copyable.h"
#include "common/ustring.h"

namespace ArchiveServer {

struct PageOffset {
  std::int32_t index = -1;
  // The UTF-8 item key to resume at; empty from the first item.
  std::string key;
  // How many items the caller means to read from here, 0 when unknown; the
  // listing then fetches just one row more than that at first.
  std::uint32_t pageSize = 0;
};

class ItemsReader : public Common::NonCopyable {
 public:
  virtual ~ItemsReader() = default;
  virtual Common::UString GetItemPath() = 0;
  virtual std::int32_t GetChildrenDepth() = 0;
  virtual std::shared_ptr<DataReader> CreateReader() = 0;
  virtual bool IsValid() = 0;
  virtual bool IsDeleted() = 0;
  virtual bool IsModified() = 0;
  virtual void MoveNext() = 0;
  virtual void GetPageOffset(PageOffset& offset) = 0;
};

// Kinds of ArchiveSession::CreateItemsReader.
inline constexpr std::uint32_t kItemsReaderChildrenKind0 = 0;
inline constexpr std::uint32_t kItemsReaderChildren = 1;
inline constexpr std::uint32_t kItemsReaderSingle = 2;

}  // namespace ArchiveServer
