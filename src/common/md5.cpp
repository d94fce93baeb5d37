/*
 * Computes MD5 digests through OpenSSL's EVP interface and builds the salted 1000-round digest on
 * top of them. The EVP context is started on construction and again by Finish, so one Md5 object
 * can take message after message. Md5Crypt relies on that and uses a single object for its two
 * opening digests and the rounds.
 */
#include "common/md5.h"

#include <openssl/evp.h>

#include <algorithm>

#include "common/error.h"
#include "common/safe_assert.h"

namespace Common {

struct Md5::Context {
  EVP_MD_CTX* evp = nullptr;
  ~Context() { EVP_MD_CTX_free(evp); }
  void Start() { SAFE_ASSERT(EVP_DigestInit_ex(evp, EVP_md5(), nullptr) == 1); }
};

Md5::Md5() : context_(std::make_unique<Context>()) {
  context_->evp = EVP_MD_CTX_new();
  if (!context_->evp) ThrowError(OutOfMemoryError());
  context_->Start();
}

Md5::~Md5() = default;

void Md5::Update(const void* data, std::size_t length) {
  if (length != 0) SAFE_ASSERT(EVP_DigestUpdate(context_->evp, data, length) == 1);
}

std::array<std::uint8_t, 16> Md5::Finish() {
  std::array<std::uint8_t, 16> digest{};
  unsigned int size = 0;
  SAFE_ASSERT(EVP_DigestFinal_ex(context_->evp, digest.data(), &size) == 1 && size == digest.size());
  context_->Start();
  return digest;
}

void Md5Crypt(std::uint8_t* buffer, const void* data, int length) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  const std::size_t n = length > 0 ? static_cast<std::size_t>(length) : 0;
  const std::uint8_t* salt = buffer;
  constexpr std::size_t kSaltSize = 4;
  Md5 md5;

  md5.Update(bytes, n);
  md5.Update(salt, kSaltSize);
  md5.Update(bytes, n);
  const auto alternate = md5.Finish();

  md5.Update(bytes, n);
  md5.Update("$1$", 3);
  md5.Update(salt, kSaltSize);
  // Adds as many bytes of the first digest as the data has, repeating it: 20 bytes of data take 16
  // and then 4.
  for (std::size_t left = n; left > 0; left -= std::min<std::size_t>(left, 16)) {
    md5.Update(alternate.data(), std::min<std::size_t>(left, 16));
  }
  const std::uint8_t zero = 0;
  // One byte per bit of the length, lowest bit first: a length of 5 (binary 101) adds zero, the
  // first data byte, zero. Empty data skips the loop, so `bytes` is not read.
  for (std::size_t bits = n; bits != 0; bits >>= 1) md5.Update((bits & 1) ? &zero : bytes, 1);
  auto result = md5.Finish();

  for (int i = 0; i < 1000; ++i) {
    // The inputs and their order vary by round: round 0 hashes digest, data; round 1 hashes data,
    // salt, data, digest.
    if (i & 1) {
      md5.Update(bytes, n);
    } else {
      md5.Update(result.data(), result.size());
    }
    if (i % 3 != 0) md5.Update(salt, kSaltSize);
    if (i % 7 != 0) md5.Update(bytes, n);
    if (i & 1) {
      md5.Update(result.data(), result.size());
    } else {
      md5.Update(bytes, n);
    }
    result = md5.Finish();
  }
  std::copy(result.begin(), result.end(), buffer + kSaltSize);
}

}  // namespace Common
