// Buffers: blocks of bytes passed between the archive layer, the data
// handlers and the download streams. A buffer is filled by one thread at a
// time. Regions are windows onto another buffer and share it; nothing but
// CopyBufferTo copies bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <variant>

namespace AppBackup {

class Buffer {
 public:
  // Writable; may be null when the size is 0.
  virtual std::uint8_t* GetData() = 0;
  virtual std::uint64_t GetDataSize() = 0;
  virtual ~Buffer() = default;
};

class EmptyBuffer : public virtual Buffer {
 public:
  std::uint8_t* GetData() override { return nullptr; }
  std::uint64_t GetDataSize() override { return 0; }
};

// Holds a buffer exclusively or shared, or nothing. Creating a region from a
// holder that owns its buffer exclusively first turns that ownership into a
// shared one kept by the holder, so holder and region share the buffer.
class BufferHolder {
 public:
  BufferHolder() = default;
  BufferHolder(std::unique_ptr<Buffer> buffer) : target_(std::move(buffer)) {}
  BufferHolder(std::shared_ptr<Buffer> buffer) : target_(std::move(buffer)) {}

  Buffer* Get() const;
  // The target as a shared owner, converting exclusive ownership in place.
  std::shared_ptr<Buffer> Share();

 private:
  std::variant<std::monostate, std::unique_ptr<Buffer>, std::shared_ptr<Buffer>> target_;
};

// Forwards to the held buffer; without one it is empty.
class BufferDelegate : public virtual Buffer {
 public:
  explicit BufferDelegate(BufferHolder& holder) : holder_(holder.Share()) {}
  explicit BufferDelegate(std::shared_ptr<Buffer> buffer) : holder_(std::move(buffer)) {}
  std::uint8_t* GetData() override;
  std::uint64_t GetDataSize() override;

 private:
  BufferHolder holder_;
  EmptyBuffer fallback_;
};

class MemoryAllocator {
 public:
  virtual ~MemoryAllocator() = default;
  // A new buffer of exactly `size` bytes.
  virtual std::unique_ptr<Buffer> Allocate(std::uint64_t size) = 0;
};

// A heap buffer whose bytes are not initialised.
std::unique_ptr<Buffer> CreateUninitializedBuffer(std::uint64_t size);
// sum + the buffer's size; for std::accumulate over shared buffers.
std::uint64_t AccumulateBufferSize(std::uint64_t sum, const std::shared_ptr<Buffer>& buffer);
// Copies the source to the start of the destination and returns the rest of
// the destination behind the copied bytes (an EmptyBuffer when full). A
// destination smaller than the source is an assertion error.
std::shared_ptr<Buffer> CopyBufferTo(const std::shared_ptr<Buffer>& destination, Buffer& source);
// Regions over the held buffer (which must be present): from `start` to the
// end, the first `size` bytes, or all of it. A region reaching beyond the
// buffer is an assertion error.
std::unique_ptr<Buffer> CreateBufferTail(BufferHolder& holder, std::uint64_t start);
std::unique_ptr<Buffer> CreateBufferHead(BufferHolder& holder, std::uint64_t size);
std::unique_ptr<Buffer> CreateWholeBufferRegion(BufferHolder& holder);
// The rest from `start`, or a new EmptyBuffer when start is at or past the end.
std::shared_ptr<Buffer> GetBufferRest(const std::shared_ptr<Buffer>& buffer, std::uint64_t start);
std::unique_ptr<MemoryAllocator> CreateDirectMemoryAllocator();

}  // namespace AppBackup
