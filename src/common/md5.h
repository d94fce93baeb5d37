// MD5 (RFC 1321) and the salted, deliberately slow MD5-crypt digest used to map
// texts onto identifiers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace Common {

// An MD5 context. Finish writes the digest and leaves the context cleared for
// a new message.
class Md5 {
 public:
  Md5();
  ~Md5();
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;

  void Update(const void* data, std::size_t length);
  std::array<std::uint8_t, 16> Finish();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

// The "$1$" MD5-crypt construction (1000 rounds) over `length` bytes of data
// with the 4-byte salt at buffer[0..3] (any byte values, no '$' handling);
// writes the raw 16-byte digest to buffer[4..19]. A negative length counts as 0.
void Md5Crypt(std::uint8_t* buffer, const void* data, int length);

}  // namespace Common
