// Sealing of chunks with the archive's data key (AES-256-GCM): a fresh nonce
// per seal, and the chunk's position (content, stream, index) bound in as
// associated data, so a chunk moved to another place does not open.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace Kelvet {

class Cipher {
 public:
  // Takes a copy of the 32-byte data key; the copy is wiped on destruction.
  explicit Cipher(std::string_view dataKey);
  ~Cipher();
  Cipher(const Cipher&) = delete;
  Cipher& operator=(const Cipher&) = delete;

  std::string Seal(int64_t content, int stream, uint64_t index, std::string_view plain) const;
  // Throws Failure(AR_ERR_CORRUPT) when the chunk does not open.
  std::string Open(int64_t content, int stream, uint64_t index, std::string_view sealed) const;

 private:
  unsigned char key_[32];
};

// Overwrites the bytes of s with zeros (not optimised away), then clears it.
void Wipe(std::string& s);

}  // namespace Kelvet
