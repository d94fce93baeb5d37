// The file interfaces of the file library.
//
// A file is a combination of small capability interfaces joined by virtual
// inheritance: input (i_file), output (o_file), sized (sized_file) and random
// access (raccess_file). Every object of the library derives, virtually, from
// file_object, which holds the object's last error. Operations never throw:
// a failure is stored as the last error and the operation returns a neutral
// result. File operations are sticky: while an error is held they do nothing,
// so a sequence of calls is checked once at its end (TakeLastError moves the
// error out, file_utils.h). Objects are not safe for concurrent use.
//
// Objects returned by the library's operations are new and belong to the
// caller, who deletes them through their virtual destructors (wrap them in
// std::unique_ptr); texts they return belong to the object that returned them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/error.h"
#include "common/ustring.h"

// Codes of the file library (facility 4).
namespace FileErrors {
inline constexpr std::uint32_t kReadError = 0x40001;
inline constexpr std::uint32_t kEndOfFile = 0x40002;
inline constexpr std::uint32_t kWriteError = 0x40003;
inline constexpr std::uint32_t kDiskFull = 0x40004;
inline constexpr std::uint32_t kSeekError = 0x40005;
inline constexpr std::uint32_t kOutOfMemory = 0x40006;
inline constexpr std::uint32_t kOpenError = 0x40007;
inline constexpr std::uint32_t kDeleteError = 0x40008;
inline constexpr std::uint32_t kRenameError = 0x40009;
inline constexpr std::uint32_t kCreateError = 0x4000A;
inline constexpr std::uint32_t kDriveNotReady = 0x4000B;
inline constexpr std::uint32_t kReadOnly = 0x4000C;
inline constexpr std::uint32_t kCorrupted = 0x4000D;
inline constexpr std::uint32_t kNotSupported = 0x4000E;
inline constexpr std::uint32_t kCanceled = 0x4000F;
inline constexpr std::uint32_t kNotFound = 0x40011;
inline constexpr std::uint32_t kAlreadyExists = 0x40013;
inline constexpr std::uint32_t kAccessDenied = 0x40014;
inline constexpr std::uint32_t kLockFailed = 0x40017;
inline constexpr std::uint32_t kBackupError = 0x40019;
inline constexpr std::uint32_t kSecurityWriteError = 0x40023;

// The catalog text of a file-library code (empty for codes without one).
const Common::UChar* Text(std::uint32_t code);
}  // namespace FileErrors

// File type numbers reported by iterators and taken by CreateDeviceNode.
enum : std::uint32_t {
  kFileTypeRegular = 0,
  kFileTypeCharDevice = 1,
  kFileTypeBlockDevice = 2,
  kFileTypeFifo = 3,
  kFileTypeSocket = 4,
  kFileTypeSymLink = 5,
  kFileTypeDirectory = 128,
};

// Access rights given to Create, CreateDir and SetAccessRights; the POSIX
// implementation uses only the Unix permission bits.
struct access_rights {
  std::uint32_t reserved = 0;
  std::uint32_t unixBits = 0;
};

// The code word of a control request: four ASCII characters, the first in the
// lowest byte.
constexpr std::uint64_t MakeIoctlCode(const char (&code)[5]) {
  return static_cast<std::uint64_t>(static_cast<unsigned char>(code[0])) |
         static_cast<std::uint64_t>(static_cast<unsigned char>(code[1])) << 8 |
         static_cast<std::uint64_t>(static_cast<unsigned char>(code[2])) << 16 |
         static_cast<std::uint64_t>(static_cast<unsigned char>(code[3])) << 24;
}

// Base of every object of the library: holds its last error.
class file_object {
 public:
  file_object() = default;
  file_object(const file_object&) = delete;
  file_object& operator=(const file_object&) = delete;
  virtual ~file_object();

  // A control call: `request` points to a record whose first 64-bit word is
  // the request code; the outcome is the last error. Default (sticky): the
  // operation is not supported.
  virtual void IOCTL(void* request);

  // True when the last error has a head record with a non-zero code.
  bool HasError() const { return lastError_.IsFailure(); }
  const Common::Error& LastError() const { return lastError_; }
  // Replaces the last error; an empty error resets it to success.
  void SetLastError(const Common::Error& error) { lastError_ = error; }
  void SetLastError(Common::Error&& error) { lastError_ = std::move(error); }
  void ResetLastError() { lastError_ = Common::NoError; }
  // Moves the last error out and leaves success behind.
  Common::Error TakeError() {
    Common::Error e = std::move(lastError_);
    lastError_ = Common::NoError;
    return e;
  }

 protected:
  // Stores a new error of a file-library code with its catalog text.
  void SetFileError(std::uint32_t code, Common::ErrorLocation location);

 private:
  Common::Error lastError_;
};

// Moves the last error out of a file, directory or iterator and leaves success.
inline Common::Error TakeLastError(file_object& object) { return object.TakeError(); }
inline Common::Error TakeLastError(file_object* object) { return object->TakeError(); }

class i_file : public virtual file_object {
 public:
  // Reads up to `size` bytes at the current position; `got` is set to 0
  // first, then to the number read. Fewer bytes without an error: end of file.
  virtual void Read(void* buffer, std::size_t size, std::size_t& got) = 0;
  ~i_file() override = default;
  // Reads exactly `size` bytes: a short read without an error stores
  // "end of file" (0x40002).
  void Read(void* buffer, std::size_t size);
};

class o_file : public virtual file_object {
 public:
  // Writes at the current position; `written` is set to 0 first. A full disk
  // may end a write early without an error.
  virtual void Write(const void* data, std::size_t size, std::size_t& written) = 0;
  virtual void Flush() {}
  ~o_file() override = default;
  // Writes exactly `size` bytes: a short write without an error stores
  // "the disk is full" (0x40004).
  void Write(const void* data, std::size_t size);
};

class sized_file : public virtual file_object {
 public:
  virtual void Rewind() = 0;
  virtual std::int64_t GetSize() = 0;
  ~sized_file() override = default;
};

class raccess_file : public virtual sized_file {
 public:
  // SeekSet(0).
  void Rewind() override;
  // Seeks to the end and back; keeps the position.
  std::int64_t GetSize() override;
  ~raccess_file() override = default;
  // Each returns the new position measured from the start.
  virtual std::int64_t SeekSet(std::int64_t offset) = 0;
  virtual std::int64_t SeekCur(std::int64_t offset) = 0;
  virtual std::int64_t SeekEnd(std::int64_t offset) = 0;
  // Releases a byte-range lock taken with exactly this offset and length.
  // Default (sticky): not supported.
  virtual void Unlock(std::int64_t offset, std::int64_t length);
};

class si_file : public i_file, public virtual sized_file {};

class ri_file : public si_file, public virtual raccess_file {
 public:
  // Takes a shared byte-range lock; `wait` blocks until it is free. Length 0
  // means up to the largest offset. Default (sticky): not supported.
  virtual void LockShared(std::int64_t offset, std::int64_t length, bool wait);
};

class ro_file : public o_file, public virtual raccess_file {
 public:
  virtual void Truncate(std::int64_t size) = 0;
  // As LockShared for an exclusive lock. Default (sticky): not supported.
  virtual void LockExclusive(std::int64_t offset, std::int64_t length, bool wait);
};

class rio_file : public ri_file, public ro_file {};

// An input file over bytes in memory. With `owned` set the buffer is freed
// with delete[] by the destructor; otherwise the bytes belong to the caller
// and must outlive the file. Reads outside the bytes give nothing.
template <typename Byte>
class buf_ifile;

// a + b with two's-complement wrap-around instead of overflow.
constexpr std::int64_t WrapAdd(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}

template <>
class buf_ifile<unsigned char> : public ri_file {
 public:
  buf_ifile(const unsigned char* bytes, std::int64_t size, bool owned = false)
      : owned_(owned ? bytes : nullptr), bytes_(bytes), size_(size) {}
  ~buf_ifile() override { delete[] owned_; }

  using i_file::Read;
  void Read(void* buffer, std::size_t size, std::size_t& got) override;
  // No bounds check: a position outside the bytes reads nothing.
  std::int64_t SeekSet(std::int64_t offset) override { return position_ = offset; }
  std::int64_t SeekCur(std::int64_t offset) override { return position_ = WrapAdd(position_, offset); }
  std::int64_t SeekEnd(std::int64_t offset) override { return position_ = WrapAdd(size_, offset); }

 private:
  const unsigned char* owned_;
  const unsigned char* bytes_;
  std::int64_t position_ = 0;
  std::int64_t size_;
};
