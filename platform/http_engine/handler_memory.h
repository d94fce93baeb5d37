// Memory for a connection's write operation, handed to Asio as the write's
// completion handler allocator (boost::asio::bind_allocator). Asio recycles
// operation memory per thread in a cache of two blocks, which a worker with
// dozens of connections mid-write keeps missing; this block belongs to the
// connection, which has one write outstanding at a time. An operation that
// finds the block in use, or too small, gets memory from the heap. Used on
// the connection's thread only. Internal to the engine.
#pragma once

#include <cstddef>
#include <new>

namespace HttpEngine {

class HandlerMemory {
 public:
  HandlerMemory() = default;
  HandlerMemory(const HandlerMemory&) = delete;
  HandlerMemory& operator=(const HandlerMemory&) = delete;

  void* Allocate(std::size_t size) {
    if (!inUse_ && size <= sizeof storage_) {
      inUse_ = true;
      return storage_;
    }
    return ::operator new(size);
  }
  // Whether an operation holds the block.
  bool InUse() const { return inUse_; }

  void Deallocate(void* pointer) noexcept {
    if (pointer == storage_) {
      inUse_ = false;
    } else {
      ::operator delete(pointer);
    }
  }

 private:
  // Holds Asio's write operation with the engine's completion handler: about
  // 200 bytes on a plain socket, 480 over TLS (Boost 1.81).
  alignas(std::max_align_t) unsigned char storage_[512];
  bool inUse_ = false;
};

// The allocator form of HandlerMemory that Asio asks a handler for.
template <class T>
class HandlerAllocator {
 public:
  using value_type = T;

  explicit HandlerAllocator(HandlerMemory& memory) noexcept : memory_(&memory) {}
  template <class U>
  HandlerAllocator(const HandlerAllocator<U>& other) noexcept : memory_(other.memory_) {}

  T* allocate(std::size_t n) { return static_cast<T*>(memory_->Allocate(sizeof(T) * n)); }
  void deallocate(T* pointer, std::size_t) noexcept { memory_->Deallocate(pointer); }

  template <class U>
  bool operator==(const HandlerAllocator<U>& other) const noexcept {
    return memory_ == other.memory_;
  }

 private:
  template <class>
  friend class HandlerAllocator;
  HandlerMemory* memory_;
};

}  // namespace HttpEngine
