// The content of one item (its properties JSON and binary streams) and the
// input streams through which every binary transfer flows. A data reader lives
// independently of the items reader that made it; an input stream may outlive
// the data reader that opened it. Each is used by one thread at a time.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "archive/stream_range.h"
#include "common/non_copyable.h"
#include "concurrency/buffer.h"

namespace Json {
class Value;
}

namespace ArchiveServer {

class InputStream : public Common::NonCopyable {
 public:
  static constexpr std::uint64_t kUnknownSize = ~std::uint64_t{0};

  virtual ~InputStream() = default;
  // At most `maxSize` bytes; an empty buffer (or none) at the end.
  virtual std::unique_ptr<AppBackup::Buffer> Read(std::uint64_t maxSize) = 0;
  // The number of bytes the stream delivers in all, kUnknownSize when unknown.
  virtual std::uint64_t GetSize() = 0;
  // True when a read of part of a chunk costs what a read of the whole chunk
  // does (a sealed chunk opens only whole): such a stream is best read in
  // whole chunks.
  virtual bool ReadsWholeChunks() { return false; }
};

// A stream whose length is fixed when it is opened.
class SizedInputStream : public InputStream {
 public:
  virtual std::uint64_t GetLength() = 0;
};

class DataReader : public Common::NonCopyable {
 public:
  virtual ~DataReader() = default;
  virtual void ReadProperties(Json::Value& properties) = 0;
  // The properties when the reader holds them in memory, to be used without
  // a copy while the reader lives; null when they are read from elsewhere
  // (through ReadProperties).
  virtual const Json::Value* HeldProperties() { return nullptr; }
  // True when the item has its properties stream: an item that only a stray
  // binary write made has none and is no object.
  bool HasProperties() {
    const std::vector<std::uint8_t> ids = GetStreamIds();
    return std::find(ids.begin(), ids.end(), kPropertiesStreamId) != ids.end();
  }
  // Reads the properties, as ReadProperties does, when the item has a
  // properties stream and answers true; false, with nothing read, without
  // one. A reader that learns both at once asks once.
  virtual bool ReadPropertiesIfAny(Json::Value& properties) {
    if (!HasProperties()) return false;
    ReadProperties(properties);
    return true;
  }
  virtual std::vector<std::uint8_t> GetStreamIds() = 0;
  // The ranges of the stream this reader provides; empty: the whole stream.
  virtual StreamRanges GetStreamRanges(std::uint8_t id) = 0;
  // (bytes of memory held in all, of which payload bytes).
  virtual std::pair<std::uint64_t, std::uint64_t> GetMemoryUsage() = 0;
  virtual std::unique_ptr<InputStream> GetReadStream(std::uint8_t id, const StreamRanges& ranges) = 0;
};

}  // namespace ArchiveServer
