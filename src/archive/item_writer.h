// Writers of the items of an open backup. The root writer has the empty path
// and no item; AddItem makes child writers ("name" under the root, "parent/name"
// below). An item becomes complete only through Complete. A writer and an
// output stream are used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "archive/stream_range.h"
#include "common/non_copyable.h"
#include "common/ustring.h"
#include "concurrency/buffer.h"

namespace Json {
class Value;
}

namespace ArchiveServer {

class OutputStream : public Common::NonCopyable {
 public:
  virtual ~OutputStream() = default;
  // Writes all bytes of the buffer, placed by the stream's ranges; the caller
  // keeps the buffer.
  virtual void Write(AppBackup::Buffer& buffer) = 0;
  virtual void Close() = 0;
};

// Hard-link texts (UTF-8 item keys).
using LinkList = std::vector<std::string>;

inline constexpr std::uint64_t kLastSliceId = ~std::uint64_t{0};

class ItemWriter : public Common::NonCopyable {
 public:
  virtual ~ItemWriter() = default;
  // Replaces the item's properties stream.
  virtual void WriteProperties(const Json::Value& properties) = 0;
  virtual std::unique_ptr<OutputStream> GetWriteStream(std::uint8_t id, const StreamRanges& ranges) = 0;
  virtual std::unique_ptr<ItemWriter> AddItem(const Common::UString& name) = 0;
  // The current backup refers to the item at the full path in the last backup
  // (slice id kLastSliceId or the last slice's id) unchanged.
  virtual void AddChildReference(const Common::UString& path, std::uint64_t sliceId) = 0;
  // One hard link to the item at the full path per text of the list.
  virtual void ApplyHardLinks(const Common::UString& path, std::unique_ptr<LinkList> links, bool flag) = 0;
  virtual void DeleteItem(const Common::UString& name) = 0;
  // A child with one empty stream, not completed.
  virtual void AddItemWithEmptyStream(const Common::UString& name, std::uint8_t id) = 0;
  virtual void SetStreamSize(std::uint8_t id, std::uint64_t size) = 0;
  virtual void Complete() = 0;
};

}  // namespace ArchiveServer
