#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>

#include "platform/kelvet/crypto.h"
#include "platform/kelvet/db.h"
#include "platform/kelvet/kelvet.h"

namespace Kelvet {

namespace {
constexpr size_t kNonce = 12;
constexpr size_t kTag = 16;

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// The position a chunk is bound to: content id, stream id, chunk index.
void Position(unsigned char out[17], int64_t content, int stream, uint64_t index) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<unsigned char>(static_cast<uint64_t>(content) >> (56 - 8 * i));
  out[8] = static_cast<unsigned char>(stream);
  for (int i = 0; i < 8; ++i) out[9 + i] = static_cast<unsigned char>(index >> (56 - 8 * i));
}
}  // namespace

void Wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

Cipher::Cipher(std::string_view dataKey) {
  if (dataKey.size() != sizeof key_) Fail(AR_ERR_INVALID);
  std::memcpy(key_, dataKey.data(), sizeof key_);
}

Cipher::~Cipher() { OPENSSL_cleanse(key_, sizeof key_); }

std::string Cipher::Seal(int64_t content, int stream, uint64_t index, std::string_view plain) const {
  std::string out(kNonce + plain.size() + kTag, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  if (RAND_bytes(o, kNonce) != 1) Fail(AR_ERR_IO);
  unsigned char aad[17];
  Position(aad, content, stream, index);
  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_, o) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad, sizeof aad) != 1 ||
      EVP_EncryptUpdate(ctx.get(), o + kNonce, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), o + kNonce + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTag, o + kNonce + plain.size()) != 1)
    Fail(AR_ERR_IO);
  return out;
}

std::string Cipher::Open(int64_t content, int stream, uint64_t index, std::string_view sealed) const {
  if (sealed.size() < kNonce + kTag) Fail(AR_ERR_CORRUPT);
  size_t n = sealed.size() - kNonce - kTag;
  const auto* s = reinterpret_cast<const unsigned char*>(sealed.data());
  std::string out(n, '\0');
  unsigned char aad[17];
  Position(aad, content, stream, index);
  unsigned char tag[kTag];
  std::memcpy(tag, s + kNonce + n, kTag);
  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_, s) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad, sizeof aad) != 1 ||
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, s + kNonce,
                        static_cast<int>(n)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTag, tag) != 1)
    Fail(AR_ERR_IO);
  if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + len, &len) != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    Fail(AR_ERR_CORRUPT);
  }
  return out;
}

}  // namespace Kelvet
