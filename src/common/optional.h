// An optional value: a null flag and the value. Reading a null value throws
// 0x00AC0001 "The optional value is null.".
#pragma once

#include <utility>

#include "common/error.h"

namespace Core {

inline constexpr std::uint32_t kErrorOptionalNull = 0x00AC0001;

// Throws the null-value error.
[[noreturn]] void ThrowOptionalNull();

template <typename T>
class Optional {
 public:
  Optional() = default;
  Optional(const T& value) : null_(false), value_(value) {}
  Optional(T&& value) : null_(false), value_(std::move(value)) {}

  bool IsNull() const { return null_; }
  T& Get() {
    if (null_) ThrowOptionalNull();
    return value_;
  }
  const T& Get() const {
    if (null_) ThrowOptionalNull();
    return value_;
  }
  void Set(T value) {
    value_ = std::move(value);
    null_ = false;
  }
  void Reset() {
    value_ = T();
    null_ = true;
  }

 private:
  bool null_ = true;
  T value_{};
};

}  // namespace Core
