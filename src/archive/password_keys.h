// Keeping what the archive engine derives from an archive password. Deriving
// the key of a password is slow on purpose (scrypt); whoever keeps a password
// for later opens of its archives holds its keys for as long, so that each
// later open unlocks without deriving again. A hold keeps no password, only
// the derived keys (wiped when the last hold and the last archive handle
// unlocked with the password let go). Holds of the same password share the
// keys; a changed password or a wrong one is derived anew.
#pragma once

#include <memory>
#include <string>

#include "common/ustring.h"

namespace Kelvet {
class PasswordKeys;
}

namespace ArchiveServer {

// The hold on the keys of the password (as ArchiveSession::UseEncryptionPassword
// is given it). Null when it cannot be made (memory or the random source
// failed): the password is then derived at each use, as without a hold.
[[nodiscard]] std::shared_ptr<Kelvet::PasswordKeys> HoldPasswordKeys(const std::string& libraryPasswordId,
                                                                     const Common::UString& password) noexcept;

}  // namespace ArchiveServer
