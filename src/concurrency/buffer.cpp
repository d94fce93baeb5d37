/*
 * Provides memory buffers and views onto parts of them. A region delegates to the buffer behind it
 * and adds a start and a size, which its constructor checks against the size at that moment. The
 * Create functions build regions from a holder and refuse an empty one, while CopyBufferTo and
 * GetBufferRest work on shared buffers and hand back what remains after a position.
 */
#include "concurrency/buffer.h"

#include <cstring>

#include "common/disposable.h"

namespace AppBackup {
namespace {

class UninitializedBuffer : public Buffer {
 public:
  // Plain new[] leaves the bytes unset, so they must be written before they are read.
  explicit UninitializedBuffer(std::uint64_t size) : data_(new std::uint8_t[size]), size_(size) {}
  std::uint8_t* GetData() override { return data_.get(); }
  std::uint64_t GetDataSize() override { return size_; }

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::uint64_t size_;
};

class BufferRegion : public BufferDelegate {
 public:
  template <typename Source>
  BufferRegion(std::uint64_t start, std::uint64_t size, Source&& source)
      : BufferDelegate(std::forward<Source>(source)), start_(start), size_(size) {
    if (!(start_ <= BufferDelegate::GetDataSize())) {
      ThrowAssertionError(ERROR_LOCATION_AT("BufferRegion", 104), "StartPosition <= BufferDelegate::GetDataSize()");
    }
    // The first check keeps this subtraction from wrapping. Comparing start + size with the total
    // instead could overflow and let a huge size through.
    if (!(size_ <= BufferDelegate::GetDataSize() - start_)) {
      ThrowAssertionError(ERROR_LOCATION_AT("BufferRegion", 105),
                          "Size <= (BufferDelegate::GetDataSize() - StartPosition)");
    }
  }
  // An empty region gives null even when the buffer behind it has data, so callers must look at
  // the size first.
  std::uint8_t* GetData() override { return size_ == 0 ? nullptr : BufferDelegate::GetData() + start_; }
  std::uint64_t GetDataSize() override { return size_; }

 private:
  std::uint64_t start_;
  std::uint64_t size_;
};

class DirectMemoryAllocator : public MemoryAllocator {
 public:
  std::unique_ptr<Buffer> Allocate(std::uint64_t size) override { return CreateUninitializedBuffer(size); }
};

}  // namespace

Buffer* BufferHolder::Get() const {
  if (auto* unique = std::get_if<std::unique_ptr<Buffer>>(&target_)) return unique->get();
  if (auto* shared = std::get_if<std::shared_ptr<Buffer>>(&target_)) return shared->get();
  return nullptr;
}

// Sole ownership is changed to shared ownership in place: the buffer stays at the same address,
// and the holder keeps one reference while the caller gets another. Later calls find the shared
// pointer and return a copy of it.
std::shared_ptr<Buffer> BufferHolder::Share() {
  if (auto* unique = std::get_if<std::unique_ptr<Buffer>>(&target_)) {
    std::shared_ptr<Buffer> shared(std::move(*unique));
    target_ = shared;
  }
  if (auto* shared = std::get_if<std::shared_ptr<Buffer>>(&target_)) return *shared;
  return nullptr;
}

// The target is looked up on each call, and fallback_ answers when the holder has none.
std::uint8_t* BufferDelegate::GetData() {
  Buffer* target = holder_.Get();
  return target ? target->GetData() : fallback_.GetData();
}

std::uint64_t BufferDelegate::GetDataSize() {
  Buffer* target = holder_.Get();
  return target ? target->GetDataSize() : fallback_.GetDataSize();
}

std::unique_ptr<Buffer> CreateUninitializedBuffer(std::uint64_t size) {
  return std::make_unique<UninitializedBuffer>(size);
}

std::uint64_t AccumulateBufferSize(std::uint64_t sum, const std::shared_ptr<Buffer>& buffer) {
  return sum + buffer->GetDataSize();
}

// The result is the unfilled part of the destination, so it can serve as the destination of the
// next copy: 4 bytes copied into 10 leave a region of 6 starting at 4.
std::shared_ptr<Buffer> CopyBufferTo(const std::shared_ptr<Buffer>& destination, Buffer& source) {
  const std::uint64_t size = source.GetDataSize();
  if (!(destination->GetDataSize() >= size)) {
    ThrowAssertionError(ERROR_LOCATION_AT("CopyBufferTo", 187), "destination->GetDataSize() >= source->GetDataSize()");
  }
  // Empty buffers may return null, which memcpy must not be given even for zero bytes.
  if (size != 0) std::memcpy(destination->GetData(), source.GetData(), size);
  return GetBufferRest(destination, size);
}

std::unique_ptr<Buffer> CreateBufferTail(BufferHolder& holder, std::uint64_t start) {
  if (!holder.Get()) ThrowAssertionError(ERROR_LOCATION, "holder.Get()");
  // With 10 bytes and a start of 12 this wraps to a huge number, but the region's constructor
  // rejects the start before it looks at the size.
  std::uint64_t size = holder.Get()->GetDataSize() - start;  // unused when start is past the end
  return std::make_unique<BufferRegion>(start, size, holder);
}

std::unique_ptr<Buffer> CreateBufferHead(BufferHolder& holder, std::uint64_t size) {
  if (!holder.Get()) ThrowAssertionError(ERROR_LOCATION, "holder.Get()");
  return std::make_unique<BufferRegion>(0, size, holder);
}

std::unique_ptr<Buffer> CreateWholeBufferRegion(BufferHolder& holder) {
  // Checked here as well as in CreateBufferHead, because the size is read through the pointer
  // before that call.
  if (!holder.Get()) ThrowAssertionError(ERROR_LOCATION, "holder.Get()");
  return CreateBufferHead(holder, holder.Get()->GetDataSize());
}

std::shared_ptr<Buffer> GetBufferRest(const std::shared_ptr<Buffer>& buffer, std::uint64_t start) {
  const std::uint64_t size = buffer->GetDataSize();
  // A start at or past the end gives an empty buffer rather than an assertion error, unlike
  // CreateBufferTail, so a copy that fills the destination exactly still returns a usable rest.
  if (start < size) return std::make_shared<BufferRegion>(start, size - start, buffer);
  return std::make_shared<EmptyBuffer>();
}

std::unique_ptr<MemoryAllocator> CreateDirectMemoryAllocator() { return std::make_unique<DirectMemoryAllocator>(); }

}  // namespace AppBackup
