// Sealing of chunks with the archive's data key (AES-256-GCM): a fresh nonce
// per seal, and the chunk's position (content, stream, index) bound in as
// associated data, so a chunk moved to another place does not open.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/thread_safety.h"

namespace Kelvet {

// Not for concurrent use (its archive handle serialises its calls): it keeps
// one cipher context per direction with the key set up once.
class Cipher {
 public:
  // Takes a copy of the 32-byte data key; the copy is wiped on destruction.
  explicit Cipher(std::string_view dataKey);
  ~Cipher();
  Cipher(const Cipher&) = delete;
  Cipher& operator=(const Cipher&) = delete;

  std::string Seal(int64_t content, int stream, uint64_t index, std::string_view plain) const;
  // Seals into out, reusing its memory.
  void SealInto(int64_t content, int stream, uint64_t index, std::string_view plain, std::string& out) const;
  // Throws Failure(AR_ERR_CORRUPT) when the chunk does not open.
  std::string Open(int64_t content, int stream, uint64_t index, std::string_view sealed) const;
  // Opens into dest, which has room for the plain bytes (sealed size - 28).
  void OpenInto(int64_t content, int stream, uint64_t index, std::string_view sealed, char* dest) const;
  static constexpr size_t kOverhead = 28;
  // A copy of the data key (for wrapping it under another password).
  std::string Key() const { return std::string(reinterpret_cast<const char*>(key_), sizeof key_); }

 private:
  struct Contexts;
  unsigned char key_[32];
  std::unique_ptr<Contexts> contexts_;
};

// Overwrites the bytes of s with zeros (not optimised away), then clears it.
void Wipe(std::string& s);

// Fills `size` bytes at `out` from the kernel's random source (getrandom(2));
// throws AR_ERR_IO when it cannot. Used rather than OpenSSL's generator, which
// keeps a generator per thread that outlives the work on pool threads.
void RandomFill(void* out, size_t size);

}  // namespace Kelvet

namespace Kelvet {

// Password-based wrapping of the data key: scrypt (N, r=8, p=1) derives a key
// from the password and a random salt; the data key is sealed with it
// (AES-256-GCM, the password id bound in).
struct WrappedKey {
  std::string salt;
  uint64_t n = 0;
  uint32_t r = 0;
  uint32_t p = 0;
  std::string wrapped;
};

// The scrypt cost N for new passwords (a power of two; default 32768). Tests
// and benchmarks may lower it; stored passwords keep the cost they were made with.
void SetKeyDerivationCost(uint64_t n);

// Derives the key-encryption key of password under the salt and cost of w.
// Takes a KeyDerivationTurn for the time it runs.
std::string DeriveKey(const WrappedKey& w, std::string_view password);

// A turn to derive a key. scrypt holds 128 * r * N bytes (32 MiB at the
// default cost) while it runs, so that many archives opened at once would
// hold that much each; the process runs at most a bounded number of
// derivations at a time (default: the number of processors); turns are
// given in the order they were asked for. The work is bound by the
// processor, so the bound costs no throughput.
class KeyDerivationTurn {
 public:
  KeyDerivationTurn();
  ~KeyDerivationTurn();
  KeyDerivationTurn(const KeyDerivationTurn&) = delete;
  KeyDerivationTurn& operator=(const KeyDerivationTurn&) = delete;
};

// Sets the bound (at least 1); gives the previous one.
unsigned SetKeyDerivationLimit(unsigned limit);

// Turns held now and turns waiting to start, and the derivations the
// process has run so far.
struct KeyDerivationLoad {
  unsigned running = 0;
  unsigned waiting = 0;
  uint64_t derived = 0;
};
KeyDerivationLoad GetKeyDerivationLoad();

// Wraps dataKey for passwordId with a new salt and the current cost; kek
// receives the derived key.
WrappedKey WrapDataKey(std::string_view dataKey, std::string_view passwordId, std::string_view password,
                       std::string& kek);
// Unwraps with a derived key; false when it does not open (wrong password).
bool UnwrapDataKey(const WrappedKey& w, std::string_view passwordId, std::string_view kek, std::string& dataKey);
// A fresh random data key.
std::string NewDataKey();

// The keys derived from one password (its id and text), one per salt of the
// password slots it opened or was stored in. Whoever holds the set keeps its
// keys: a handle that unlocked with the password (until it closes) and a
// caller that keeps the password itself (for as long as it keeps it), so
// that the password presented again, on any handle, derives nothing. Holders
// of the same id and password share one set; its keys are wiped when the last
// holder lets go. Sets are found by an HMAC of id and password under a random
// secret of the process: no password is kept. Thread-safe.
class PasswordKeys {
 public:
  // The set of id and password (a new, empty one when nobody holds it).
  static std::shared_ptr<PasswordKeys> Hold(std::string_view passwordId, std::string_view password);
  ~PasswordKeys();
  PasswordKeys(const PasswordKeys&) = delete;
  PasswordKeys& operator=(const PasswordKeys&) = delete;

  // A copy of the key derived under salt (the caller wipes it); empty when
  // none is kept.
  std::string Find(std::string_view salt) const;
  // Keeps the key derived under salt; a key kept already stays.
  void Keep(std::string_view salt, std::string_view key);

 private:
  explicit PasswordKeys(std::string tag) : tag_(std::move(tag)) {}

  const std::string tag_;
  mutable Platform::Mutex mutex_;
  std::map<std::string, std::string, std::less<>> keys_ GUARDED_BY(mutex_);
};

}  // namespace Kelvet
