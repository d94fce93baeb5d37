// For tests: a buffer that owns the bytes of a string.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "concurrency/buffer.h"

namespace AppBackup::Testing {

class StringBuffer final : public Buffer {
 public:
  explicit StringBuffer(std::string data) : data_(std::move(data)) {}
  std::uint8_t* GetData() override { return reinterpret_cast<std::uint8_t*>(data_.data()); }
  std::uint64_t GetDataSize() override { return data_.size(); }

 private:
  std::string data_;
};

}  // namespace AppBackup::Testing
