/*
 * Keeps a file's content in one resizable string with a single read-write position, and adds
 * helpers that create directory chains, query inode flags and count listener references. Seeking
 * stores a position unchecked; Read and Write test it against the content and the size limit
 * before they touch the buffer. Failures are recorded on the file object, and while one is pending
 * Read, Write and Truncate do nothing. The directory and flag helpers instead return the error
 * taken from the object they called.
 */
#include "file/memory_file.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <new>
#include <string>

#include "file/posix_file.h"

namespace Common {
namespace {

class MemoryFileImpl : public MemoryFile {
 public:
  using i_file::Read;
  using o_file::Write;

  void Read(void* buffer, std::size_t n, std::size_t& count) override {
    count = 0;
    if (HasError() || n == 0 || position_ < 0 || position_ >= Size()) return;
    // A short read is no error: with 10 bytes stored, position 4 and n = 100, count becomes 6.
    count = std::min(static_cast<std::size_t>(Size() - position_), n);
    std::memcpy(buffer, buffer_.data() + position_, count);
    position_ += static_cast<std::int64_t>(count);
  }

  void Write(const void* data, std::size_t n, std::size_t& count) override {
    count = 0;
    // The unsigned comparison also refuses a negative position, because -1 converts to a huge
    // value.
    if (HasError() || n == 0 || static_cast<std::uint64_t>(position_) >= kMemoryFileLimit) return;
    // At least 1 after the check above; at the limit minus 2, a request for 10 bytes stores 2.
    const std::size_t m = std::min<std::size_t>(n, static_cast<std::size_t>(kMemoryFileLimit - position_));
    const std::size_t at = static_cast<std::size_t>(position_);
    try {
      if (buffer_.size() < at + m) buffer_.resize(at + m, '\0');
    } catch (const std::bad_alloc&) {
      // A failed resize leaves the buffer unchanged, and position_ has not moved yet.
      SetFileError(FileErrors::kOutOfMemory, ERROR_LOCATION_AT("Write", 99));
      return;
    }
    std::memcpy(buffer_.data() + at, data, m);
    position_ += static_cast<std::int64_t>(m);
    count = m;
  }

  std::int64_t SeekSet(std::int64_t offset) override { return position_ = offset; }
  std::int64_t SeekCur(std::int64_t offset) override { return position_ = WrapAdd(position_, offset); }
  std::int64_t SeekEnd(std::int64_t offset) override { return position_ = WrapAdd(Size(), offset); }
  std::int64_t GetSize() override { return Size(); }

  void Truncate(std::int64_t size) override {
    if (HasError() || size == Size()) return;
    // A negative size is no length either.
    if (size > kMemoryFileLimit || size < 0) {
      SetFileError(FileErrors::kWriteError, ERROR_LOCATION_AT("Truncate", 110));
      return;
    }
    try {
      // position_ stays as it is, so after shrinking it may lie beyond the end; Read then gives
      // nothing and Write fills the gap.
      buffer_.resize(static_cast<std::size_t>(size), '\0');
    } catch (const std::bad_alloc&) {
      SetFileError(FileErrors::kOutOfMemory, ERROR_LOCATION_AT("Truncate", 122));
    }
  }

  const unsigned char* GetData() override {
    // data() of an empty string is not null, so emptiness needs its own test.
    return buffer_.empty() ? nullptr : reinterpret_cast<const unsigned char*>(buffer_.data());
  }

 private:
  std::int64_t Size() const { return static_cast<std::int64_t>(buffer_.size()); }

  std::string buffer_;
  std::int64_t position_ = 0;
};

}  // namespace

std::unique_ptr<MemoryFile> CreateMemoryFile() { return std::make_unique<MemoryFileImpl>(); }

}  // namespace Common

namespace {

// Success, or "already exists" anywhere in the chain: the folder is there.
bool Exists(const Common::Error& error) {
  return error.IsSuccess() || error.Find(FileErrors::kAlreadyExists).IsFailure();
}

Common::Error CreateHere(rio_dir* directory, const access_rights* rights = nullptr) {
  directory->CreateDir(u".", rights);
  return TakeLastError(directory);
}

}  // namespace

Common::Error CreateDirRecursive(rio_dir* directory, const access_rights* rights) {
  if (i_dir::iterator* self = directory->GetSelfIterator()) {
    delete self;
    return Common::Error();
  }
  std::unique_ptr<rio_dir> parent(directory->OpenDir(u".."));
  Common::Error error = CreateHere(directory, rights);
  if (Exists(error)) return Common::Error();

  // Walk up to the first ancestor that exists (or can be made), then create
  // the missing ones from the outside in.
  std::deque<std::unique_ptr<rio_dir>> missing;
  bool reached = false;
  for (;;) {
    rio_dir* innermost = missing.empty() ? directory : missing.front().get();
    // Ends the climb when there is no parent or CompareDir no longer answers 1 for it.
    if (!parent || parent->CompareDir(innermost) != 1) break;
    // For a/b/c/d/e with only a/b present, creating e and d fails, d is queued, and creating c
    // succeeds and ends the climb.
    error = CreateHere(parent.get());
    if (Exists(error)) {
      reached = true;
      break;
    }
    std::unique_ptr<rio_dir> above(parent->OpenDir(u".."));
    missing.push_front(std::move(parent));
    parent = std::move(above);
  }
  if (reached) {
    for (auto& step : missing) {
      error = CreateHere(step.get());
      if (!Exists(error)) return error;
    }
    error = CreateHere(directory, rights);
  }
  return Exists(error) ? Common::Error() : error;
}

Common::Error QueryInodeFlags(i_dir* directory, const Common::UChar* name, std::uint32_t& flags) {
  std::unique_ptr<ri_file> file(directory->OpenI(name, 1));
  if (!file) return TakeLastError(directory);
  FileFlagsRequest request(false);
  file->IOCTL(&request);
  // Copied before the error is looked at, so `flags` changes even when the request itself fails.
  flags = request.flags;
  return TakeLastError(file.get());
}

void AddRefListener(NotificationListener* listener) { listener->refCount.fetch_add(1); }

void ReleaseListener(NotificationListener* listener) {
  // fetch_sub returns the count before the decrement, so 1 means this was the last reference.
  if (listener->refCount.fetch_sub(1) == 1) listener->Dispose();
}
