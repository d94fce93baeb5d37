#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <cstring>
#include <memory>
#include <thread>

#include "platform/kelvet/crypto.h"
#include "platform/kelvet/db.h"
#include "platform/kelvet/kelvet.h"
#include "platform/thread_safety.h"

namespace Kelvet {

namespace {
// OpenSSL stays set up until the process ends. Work that the process waits
// for at exit (jobs that let archives go, and their worker threads ending)
// still uses it; OpenSSL's own exit handler, which runs before that wait
// when OpenSSL was first used after the wait was arranged, would tear it
// down under that work and leave the per-thread state of the threads ending
// then behind. Set before main, ahead of any other use.
[[maybe_unused]] const bool kOpenSslKeptUntilExit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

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

// The process's key derivation turns, given in the order they were asked
// for: turn number t starts once fewer than `limit` turns before it are still
// running, that is when t < finished + limit.
struct Turns {
  Platform::Mutex mutex;
  Platform::CondVar freed;
  unsigned limit GUARDED_BY(mutex) = std::max(1u, std::thread::hardware_concurrency());
  unsigned running GUARDED_BY(mutex) = 0;
  unsigned waiting GUARDED_BY(mutex) = 0;
  uint64_t asked GUARDED_BY(mutex) = 0;     // turns asked for so far
  uint64_t finished GUARDED_BY(mutex) = 0;  // turns given back so far
  uint64_t derived GUARDED_BY(mutex) = 0;   // derivations run so far
};

Turns& KeyDerivationTurns() {
  static Turns turns;
  return turns;
}
}  // namespace

KeyDerivationTurn::KeyDerivationTurn() {
  Turns& turns = KeyDerivationTurns();
  Platform::MutexLock lock(turns.mutex);
  const uint64_t number = turns.asked++;
  ++turns.waiting;
  turns.freed.Wait(turns.mutex, [&]() REQUIRES(turns.mutex) { return number < turns.finished + turns.limit; });
  --turns.waiting;
  ++turns.running;
}

KeyDerivationTurn::~KeyDerivationTurn() {
  Turns& turns = KeyDerivationTurns();
  {
    Platform::MutexLock lock(turns.mutex);
    --turns.running;
    ++turns.finished;
  }
  // Only the next turn in line may start: wake them all to find it.
  turns.freed.SignalAll();
}

unsigned SetKeyDerivationLimit(unsigned limit) {
  Turns& turns = KeyDerivationTurns();
  unsigned previous;
  {
    Platform::MutexLock lock(turns.mutex);
    previous = turns.limit;
    turns.limit = std::max(1u, limit);
  }
  turns.freed.SignalAll();
  return previous;
}

KeyDerivationLoad GetKeyDerivationLoad() {
  Turns& turns = KeyDerivationTurns();
  Platform::MutexLock lock(turns.mutex);
  return KeyDerivationLoad{turns.running, turns.waiting, turns.derived};
}

void Wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

void RandomFill(void* out, size_t size) {
  auto* bytes = static_cast<unsigned char*>(out);
  while (size > 0) {
    const ssize_t got = getrandom(bytes, size, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      Fail(AR_ERR_IO);
    }
    bytes += got;
    size -= static_cast<size_t>(got);
  }
}

// One context per direction, the cipher fetched and the key scheduled once;
// each chunk then only sets its nonce.
struct Cipher::Contexts {
  Ctx seal{EVP_CIPHER_CTX_new()};
  Ctx open{EVP_CIPHER_CTX_new()};
};

Cipher::Cipher(std::string_view dataKey) : contexts_(std::make_unique<Contexts>()) {
  if (dataKey.size() != sizeof key_) Fail(AR_ERR_INVALID);
  std::memcpy(key_, dataKey.data(), sizeof key_);
  if (!contexts_->seal || !contexts_->open ||
      EVP_EncryptInit_ex(contexts_->seal.get(), EVP_aes_256_gcm(), nullptr, key_, nullptr) != 1 ||
      EVP_DecryptInit_ex(contexts_->open.get(), EVP_aes_256_gcm(), nullptr, key_, nullptr) != 1) {
    OPENSSL_cleanse(key_, sizeof key_);
    Fail(AR_ERR_IO);
  }
}

Cipher::~Cipher() { OPENSSL_cleanse(key_, sizeof key_); }  // the contexts wipe their key schedules when freed

std::string Cipher::Seal(int64_t content, int stream, uint64_t index, std::string_view plain) const {
  std::string out;
  SealInto(content, stream, index, plain, out);
  return out;
}

void Cipher::SealInto(int64_t content, int stream, uint64_t index, std::string_view plain, std::string& out) const {
  out.resize(kNonce + plain.size() + kTag);
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  RandomFill(o, kNonce);
  unsigned char aad[17];
  Position(aad, content, stream, index);
  EVP_CIPHER_CTX* ctx = contexts_->seal.get();
  int len = 0;
  if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, o) != 1 ||
      EVP_EncryptUpdate(ctx, nullptr, &len, aad, sizeof aad) != 1 ||
      EVP_EncryptUpdate(ctx, o + kNonce, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx, o + kNonce + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTag, o + kNonce + plain.size()) != 1)
    Fail(AR_ERR_IO);
}

void Cipher::OpenInto(int64_t content, int stream, uint64_t index, std::string_view sealed, char* dest) const {
  if (sealed.size() < kNonce + kTag) Fail(AR_ERR_CORRUPT);
  size_t n = sealed.size() - kNonce - kTag;
  const auto* s = reinterpret_cast<const unsigned char*>(sealed.data());
  auto* out = reinterpret_cast<unsigned char*>(dest);
  unsigned char aad[17];
  Position(aad, content, stream, index);
  unsigned char tag[kTag];
  std::memcpy(tag, s + kNonce + n, kTag);
  EVP_CIPHER_CTX* ctx = contexts_->open.get();
  int len = 0;
  if (EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, s) != 1 ||
      EVP_DecryptUpdate(ctx, nullptr, &len, aad, sizeof aad) != 1 ||
      EVP_DecryptUpdate(ctx, out, &len, s + kNonce, static_cast<int>(n)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTag, tag) != 1)
    Fail(AR_ERR_IO);
  if (EVP_DecryptFinal_ex(ctx, out + len, &len) != 1) {
    OPENSSL_cleanse(out, n);
    Fail(AR_ERR_CORRUPT);
  }
}

std::string Cipher::Open(int64_t content, int stream, uint64_t index, std::string_view sealed) const {
  if (sealed.size() < kNonce + kTag) Fail(AR_ERR_CORRUPT);
  std::string out(sealed.size() - kNonce - kTag, '\0');
  OpenInto(content, stream, index, sealed, out.data());
  return out;
}

}  // namespace Kelvet

namespace Kelvet {

namespace {
std::atomic<uint64_t> g_cost{32768};
constexpr uint32_t kR = 8, kP = 1;
constexpr size_t kSalt = 16;

std::string Random(size_t n) {
  std::string s(n, '\0');
  RandomFill(s.data(), n);
  return s;
}

std::string Aad(std::string_view passwordId) { return "kelvet data key\n" + std::string(passwordId); }

// AES-256-GCM under kek with the password id as associated data.
bool Gcm(bool seal, std::string_view kek, std::string_view aad, std::string_view in, std::string& out) {
  Ctx ctx(EVP_CIPHER_CTX_new());
  const auto* key = reinterpret_cast<const unsigned char*>(kek.data());
  int len = 0;
  if (!ctx || kek.size() != 32) return false;
  if (seal) {
    out.assign(kNonce + in.size() + kTag, '\0');
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    RandomFill(o, kNonce);
    if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key, o) != 1 ||
        EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                          static_cast<int>(aad.size())) != 1 ||
        EVP_EncryptUpdate(ctx.get(), o + kNonce, &len, reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), o + kNonce + len, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTag, o + kNonce + in.size()) != 1)
      return false;
    return true;
  }
  if (in.size() < kNonce + kTag) return false;
  size_t n = in.size() - kNonce - kTag;
  const auto* s = reinterpret_cast<const unsigned char*>(in.data());
  out.assign(n, '\0');
  unsigned char tag[kTag];
  std::memcpy(tag, s + kNonce + n, kTag);
  bool ok = EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key, s) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                              static_cast<int>(aad.size())) == 1 &&
            EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, s + kNonce,
                              static_cast<int>(n)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTag, tag) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + len, &len) == 1;
  if (!ok) Wipe(out);
  return ok;
}
}  // namespace

void SetKeyDerivationCost(uint64_t n) { g_cost = n; }

std::string DeriveKey(const WrappedKey& w, std::string_view password) {
  std::string key(32, '\0');
  // N, r and p come from the file: keep them within what scrypt can do here.
  if (w.n < 2 || (w.n & (w.n - 1)) || w.n > (1ull << 22) || w.r == 0 || w.r > 32 || w.p == 0 || w.p > 16)
    Fail(AR_ERR_CORRUPT);
  uint64_t maxmem = 128ull * w.r * w.n * w.p + (64ull << 20);
  KeyDerivationTurn turn;
  {
    Turns& turns = KeyDerivationTurns();
    Platform::MutexLock lock(turns.mutex);
    ++turns.derived;
  }
  if (EVP_PBE_scrypt(password.data(), password.size(), reinterpret_cast<const unsigned char*>(w.salt.data()),
                     w.salt.size(), w.n, w.r, w.p, maxmem, reinterpret_cast<unsigned char*>(key.data()),
                     key.size()) != 1)
    Fail(AR_ERR_NO_MEMORY);
  return key;
}

WrappedKey WrapDataKey(std::string_view dataKey, std::string_view passwordId, std::string_view password,
                       std::string& kek) {
  WrappedKey w;
  w.salt = Random(kSalt);
  w.n = g_cost.load();
  w.r = kR;
  w.p = kP;
  kek = DeriveKey(w, password);
  if (!Gcm(true, kek, Aad(passwordId), dataKey, w.wrapped)) Fail(AR_ERR_IO);
  return w;
}

bool UnwrapDataKey(const WrappedKey& w, std::string_view passwordId, std::string_view kek, std::string& dataKey) {
  return Gcm(false, kek, Aad(passwordId), w.wrapped, dataKey) && dataKey.size() == 32;
}

std::string NewDataKey() { return Random(32); }

}  // namespace Kelvet
