// Encryption state of an open archive.
#include "platform/kelvet/crypto.h"
#include "platform/kelvet/engine.h"

namespace Kelvet {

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

}  // namespace Kelvet
