#include "mobile/binary_upload_readers.h"

#include <json/value.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/safe_assert.h"
#include "mobile/chunks.h"

namespace ArchiveServer::Handlers {

namespace {

// The body's bytes, shared with the request (a body never changes them).
struct Bytes {
  std::shared_ptr<unsigned char> data;
  std::uint64_t size = 0;
};

// A window onto the shared bytes; holds its share while it lives.
class PointerHoldingBuffer final : public AppBackup::Buffer {
 public:
  PointerHoldingBuffer(std::shared_ptr<Bytes> bytes, std::uint64_t offset, std::uint64_t length)
      : bytes_(std::move(bytes)), offset_(offset), length_(length) {}
  std::uint8_t* GetData() override { return bytes_->data.get() + offset_; }
  std::uint64_t GetDataSize() override { return length_; }

 private:
  std::shared_ptr<Bytes> bytes_;
  std::uint64_t offset_;
  std::uint64_t length_;
};

// Hands out the shared bytes in order, without copying them; at the end every
// read gives a buffer of 0 bytes.
class PointerHoldingInputStream final : public SizedInputStream {
 public:
  explicit PointerHoldingInputStream(std::shared_ptr<Bytes> bytes) : bytes_(std::move(bytes)) {}
  std::unique_ptr<AppBackup::Buffer> Read(std::uint64_t maxSize) override {
    const std::uint64_t count = std::min<std::uint64_t>(maxSize, bytes_->size - position_);
    auto buffer = std::make_unique<PointerHoldingBuffer>(bytes_, position_, count);
    position_ += count;
    return buffer;
  }
  std::uint64_t GetSize() override { return bytes_->size; }
  std::uint64_t GetLength() override { return bytes_->size; }

 private:
  std::shared_ptr<Bytes> bytes_;
  std::uint64_t position_ = 0;
};

// One binary stream of an item over bytes held in memory.
class BinaryDataReader : public DataReader {
 public:
  BinaryDataReader(std::shared_ptr<Bytes> bytes, StreamRanges ranges, std::uint8_t streamId)
      : bytes_(std::move(bytes)), ranges_(std::move(ranges)), streamId_(streamId) {}

  void ReadProperties(Json::Value& properties) override { properties = Json::Value(); }
  std::vector<std::uint8_t> GetStreamIds() override { return {streamId_}; }
  StreamRanges GetStreamRanges(std::uint8_t) override { return ranges_; }

 protected:
  // Reports a stream id other than the reader's; the bytes are served all the same.
  std::unique_ptr<InputStream> OpenStream(std::uint8_t StreamID) {
    const std::uint8_t streamID = streamId_;
    SAFE_ASSERT(StreamID == streamID);
    return std::make_unique<PointerHoldingInputStream>(bytes_);
  }
  const Bytes& bytes() const { return *bytes_; }
  const StreamRanges& ranges() const { return ranges_; }

 private:
  std::shared_ptr<Bytes> bytes_;
  StreamRanges ranges_;
  std::uint8_t streamId_;
};

class BodyDataReader final : public BinaryDataReader {
 public:
  using BinaryDataReader::BinaryDataReader;

  // The body, the range list and the reader itself.
  std::pair<std::uint64_t, std::uint64_t> GetMemoryUsage() override {
    const std::uint64_t size = bytes().size;
    return {size + 16 * ranges().size() + 56, size};
  }
  std::unique_ptr<InputStream> GetReadStream(std::uint8_t id, const StreamRanges& ranges) override {
    return ReadBlob(id, ranges);
  }

 private:
  // The body is served whole; the upload's ranges reach the writer through
  // GetStreamRanges instead.
  std::unique_ptr<InputStream> ReadBlob(std::uint8_t id, const StreamRanges& ranges) {
    if (!ranges.empty()) {
      throw Common::Error(kErrorRangedBodyRead, "Backup binary with range is not supported",
                          ERROR_LOCATION_AT("ReadBlob", __LINE__));
    }
    return OpenStream(id);
  }
};

class NullBinaryReader final : public BinaryDataReader {
 public:
  explicit NullBinaryReader(std::uint8_t streamId)
      : BinaryDataReader(std::make_shared<Bytes>(), StreamRanges(), streamId) {}

  std::pair<std::uint64_t, std::uint64_t> GetMemoryUsage() override { return {0, 0}; }
  std::unique_ptr<InputStream> GetReadStream(std::uint8_t id, const StreamRanges&) override { return OpenStream(id); }
};

}  // namespace

std::unique_ptr<DataReader> CreateBodyDataReader(Http::Request& request, const SchemeItem& item) {
  StreamRanges ranges;
  GetByteRangesFromRequest(request.GetUri().GetQueryFields(), ranges);
  auto bytes = std::make_shared<Bytes>();
  if (Http::Body* body = request.GetBody()) {
    Http::DataBlock block = Http::TakeBodyBytes(*body);
    bytes->data = std::move(block.data);
    bytes->size = block.size;
  }
  return std::make_unique<BodyDataReader>(std::move(bytes), std::move(ranges), item.StreamId);
}

std::unique_ptr<DataReader> CreateNullBinaryReader(const SchemeItem& item) {
  return std::make_unique<NullBinaryReader>(item.StreamId);
}

}  // namespace ArchiveServer::Handlers
