// Test helper: a read-write file over a string, with an optional cap on the
// bytes it accepts (to act as a full disk).
#pragma once

#include <algorithm>
#include <string>

#include "file/file.h"

namespace ConfigTesting {

// Reads and writes share one position, as in a real file opened for both. Reaching the end or the
// cap sets no error here; the caller sees it from the byte count alone.
class StringFile : public rio_file {
 public:
  explicit StringFile(std::string bytes = std::string()) : bytes_(std::move(bytes)) {}

  using i_file::Read;
  using o_file::Write;
  void Read(void* buffer, std::size_t size, std::size_t& got) override {
    got = 0;
    if (HasError() || position_ >= bytes_.size()) return;
    got = std::min(size, bytes_.size() - position_);
    bytes_.copy(static_cast<char*>(buffer), got, position_);
    position_ += got;
  }
  void Write(const void* data, std::size_t size, std::size_t& written) override {
    written = 0;
    if (HasError()) return;
    // The room left is counted from the present size, not from the position: with a cap of 10 and
    // 8 bytes held, a write of 5 stores 2. The inner minimum prevents a wrap when the cap is set
    // below the size.
    written = std::min(size, capacity_ - std::min(capacity_, bytes_.size()));
    // A write after a seek past the end fills the gap with zero bytes.
    if (position_ > bytes_.size()) bytes_.resize(position_);
    // Overwrites what lies ahead and appends the rest: 3 bytes at position 4 of 6 replace 2 and
    // give a size of 7.
    bytes_.replace(position_, std::min(written, bytes_.size() - position_), static_cast<const char*>(data), written);
    position_ += written;
  }
  void Flush() override { ++flushes; }
  std::int64_t SeekSet(std::int64_t offset) override { return position_ = static_cast<std::size_t>(offset); }
  std::int64_t SeekCur(std::int64_t offset) override {
    return position_ = static_cast<std::size_t>(static_cast<std::int64_t>(position_) + offset);
  }
  std::int64_t SeekEnd(std::int64_t offset) override {
    return position_ = static_cast<std::size_t>(static_cast<std::int64_t>(bytes_.size()) + offset);
  }
  void Truncate(std::int64_t size) override { bytes_.resize(static_cast<std::size_t>(size)); }
  void LockShared(std::int64_t, std::int64_t, bool) override {}
  void LockExclusive(std::int64_t, std::int64_t, bool) override {}

  const std::string& Bytes() const { return bytes_; }
  void SetCapacity(std::size_t capacity) { capacity_ = capacity; }
  int flushes = 0;

 private:
  std::string bytes_;
  std::size_t position_ = 0;
  // The largest size_t, which means no cap.
  std::size_t capacity_ = static_cast<std::size_t>(-1);
};

// An input that hands out its bytes a few at a time, as a pipe may.
class TrickleFile : public i_file {
 public:
  TrickleFile(std::string bytes, std::size_t step) : bytes_(std::move(bytes)), step_(step) {}
  using i_file::Read;
  void Read(void* buffer, std::size_t size, std::size_t& got) override {
    // Seven bytes with a step of 3 arrive as 3, 3 and 1, then 0 at the end. The position never
    // passes the size, so the subtraction cannot wrap.
    got = std::min({size, step_, bytes_.size() - position_});
    bytes_.copy(static_cast<char*>(buffer), got, position_);
    position_ += got;
  }

 private:
  std::string bytes_;
  std::size_t position_ = 0;
  std::size_t step_;
};

}  // namespace ConfigTesting
