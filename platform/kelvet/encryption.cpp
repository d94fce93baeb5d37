// Encryption of an archive: the algorithm, password slots wrapping one random
// data key, and unlocking a handle.
#include <algorithm>
#include <utility>

#include "platform/kelvet/crypto.h"
#include "platform/kelvet/engine.h"

namespace Kelvet {

// A negative encryption_ means not read yet. The config row is read once, and a missing row means
// AR_ENCR_NONE; a later change of the row goes unseen until encryption_ is negative again or set
// anew.
uint8_t Archive::EncryptionAlgorithm() {
  if (encryption_ < 0) {
    Statement s(db(), "SELECT value FROM config WHERE name='encr_alg'");
    encryption_ = s.Step() ? static_cast<int>(s.Int(0)) : AR_ENCR_NONE;
  }
  return static_cast<uint8_t>(encryption_);
}

bool Archive::Locked() { return EncryptionAlgorithm() != AR_ENCR_NONE && !cipher_; }

void Archive::RequireUnlocked() {
  if (Locked()) Fail(AR_ERR_ENCRYPTED);
}

// Pointers are compared, so the same PasswordKeys is held once however often a password is used.
// Holding it keeps its derived key at hand for other handles that present the same password.
void Archive::HoldKeys(std::shared_ptr<PasswordKeys> keys) {
  if (std::find(heldKeys_.begin(), heldKeys_.end(), keys) == heldKeys_.end()) heldKeys_.push_back(std::move(keys));
}

// Drops this handle's references only: keys that another holder shares live on.
void Archive::WipeKeys() {
  cipher_.reset();
  heldKeys_.clear();
}

}  // namespace Kelvet

using namespace Kelvet;

namespace {

Archive* Of(remote_archive* a) { return a ? a->archive.get() : nullptr; }

std::optional<WrappedKey> LoadSlot(Archive& a, std::string_view id) {
  Statement s(a.db(), "SELECT salt, n, r, p, wrapped FROM passwords WHERE id=?1");
  s.Bind(1, id);
  if (!s.Step()) return std::nullopt;
  WrappedKey w;
  // Blob returns a view into the row, so the bytes are copied out before s goes away.
  w.salt.assign(s.Blob(0));
  w.n = static_cast<uint64_t>(s.Int(1));
  w.r = static_cast<uint32_t>(s.Int(2));
  w.p = static_cast<uint32_t>(s.Int(3));
  w.wrapped.assign(s.Blob(4));
  return w;
}

void StoreSlot(Archive& a, std::string_view id, const WrappedKey& w) {
  a.RunDurable([&] {
    Statement(a.db(), "INSERT OR REPLACE INTO passwords(id, salt, n, r, p, wrapped) VALUES(?1, ?2, ?3, ?4, ?5, ?6)")
        .Bind(1, id)
        .Bind(2, w.salt)
        .Bind(3, static_cast<int64_t>(w.n))
        .Bind(4, int64_t{w.r})
        .Bind(5, int64_t{w.p})
        .Bind(6, w.wrapped)
        .Run();
  });
}

void* g_engine = nullptr;

}  // namespace

uint8_t archive_encr_get_alg(remote_archive* archive) {
  // Also the answer when the guarded call fails.
  uint8_t alg = AR_ENCR_NONE;
  Guarded(Of(archive), true, [&] {
    alg = archive->archive->EncryptionAlgorithm();
    return AR_OK;
  });
  return alg;
}

void* get_openssl_engine() { return g_engine; }

int remote_archive_encr_set_engine(remote_archive* archive, void* engine) {
  return Guarded(Of(archive), true, [&] {
    archive->archive->engine = engine;
    return AR_OK;
  });
}

int remote_archive_encr_set_alg(remote_archive* archive, uint8_t alg) {
  if (alg != AR_ENCR_AES256_GCM) return AR_ERR_INVALID;
  return Guarded(Of(archive), true, [&] {
    Archive& a = *archive->archive;
    a.RequireWriter();
    uint8_t current = a.EncryptionAlgorithm();
    // Setting the same algorithm again succeeds even when the archive has items, as the check
    // below is not reached.
    if (current == alg) return AR_OK;
    // Items stored in the clear would stay so: only an archive without items
    // can be encrypted.
    Statement any(a.db(), "SELECT 1 FROM versions LIMIT 1");
    if (any.Step()) return AR_ERR_STATE;
    a.RunDurable([&] {
      Statement(a.db(), "INSERT OR REPLACE INTO config(name, value) VALUES('encr_alg', ?1)")
          .Bind(1, int64_t{alg})
          .Run();
    });
    a.EncryptionChanged();
    vqn_log(VQN_LOG_INFO, "Archive '%s': encryption switched on.", a.Path().c_str());
    return AR_OK;
  });
}

int remote_archive_encr_set_passwd(remote_archive* archive, const char* password_id, const char* password) {
  if (!password_id || !*password_id || !password) return AR_ERR_INVALID;
  return Guarded(Of(archive), true, [&] {
    Archive& a = *archive->archive;
    a.RequireWriter();
    if (a.EncryptionAlgorithm() == AR_ENCR_NONE) return AR_ERR_STATE;
    Statement any(a.db(), "SELECT 1 FROM passwords LIMIT 1");
    bool first = !any.Step();
    std::string dataKey;
    if (first) {
      dataKey = NewDataKey();
    } else {
      // Further passwords wrap the same data key: the handle must hold it.
      if (!a.CipherSlot()) return AR_ERR_ENCRYPTED;
      dataKey = a.CipherSlot()->Key();
    }
    std::string kek;
    WrappedKey w = WrapDataKey(dataKey, password_id, password, kek);
    try {
      // The slot is stored before the handle takes the keys and the cipher, so a failed store
      // leaves the handle as it was.
      StoreSlot(a, password_id, w);
    } catch (...) {
      Wipe(kek);
      Wipe(dataKey);
      throw;
    }
    std::shared_ptr<PasswordKeys> keys = PasswordKeys::Hold(password_id, password);
    // Filed under the slot's salt, so another handle using this password finds the key without
    // deriving it while these keys are held.
    keys->Keep(w.salt, kek);
    Wipe(kek);
    a.HoldKeys(std::move(keys));
    // Further passwords wrap the key of the cipher already in place, so only the first makes one.
    if (first) a.CipherSlot() = std::make_unique<Cipher>(dataKey);
    Wipe(dataKey);
    vqn_log(VQN_LOG_INFO, "Archive '%s': a password was set.", a.Path().c_str());
    return AR_OK;
  });
}

int remote_archive_encr_use_passwd(remote_archive* archive, const char* password_id, const char* password, int flags) {
  (void)flags;
  if (!password_id || !password) return AR_ERR_INVALID;
  return Guarded(Of(archive), true, [&] {
    Archive& a = *archive->archive;
    if (a.EncryptionAlgorithm() == AR_ENCR_NONE) return AR_OK;
    auto slot = LoadSlot(a, password_id);
    if (!slot) return AR_ERR_NOT_FOUND;
    // A key is kept only once it opened the slot: a wrong password is derived
    // (and refused) each time it is presented.
    std::shared_ptr<PasswordKeys> keys = PasswordKeys::Hold(password_id, password);
    // Empty when no key for this salt is held. The first unlock derives one; a second handle with
    // the same password derives none while the first is open, and one again if that was closed and
    // nobody else holds the keys. A replaced password has a new salt, so the old key is not found.
    std::string kek = keys->Find(slot->salt);
    const bool kept = !kek.empty();
    if (!kept) kek = DeriveKey(*slot, password);
    std::string dataKey;
    bool ok = UnwrapDataKey(*slot, password_id, kek, dataKey);
    if (ok && !kept) keys->Keep(slot->salt, kek);
    // Wiped before the result is looked at, so both outcomes clear it.
    Wipe(kek);
    if (!ok) {
      vqn_log(VQN_LOG_NOTICE, "Archive '%s': a password was refused.", a.Path().c_str());
      return AR_ERR_ENCRYPTED;
    }
    a.CipherSlot() = std::make_unique<Cipher>(dataKey);
    Wipe(dataKey);
    // Ties the keys to this handle; with only the local reference they could be gone on return,
    // and the next handle would derive again.
    a.HoldKeys(std::move(keys));
    return AR_OK;
  });
}
