#include "archive/password_keys.h"

#include "common/utf8.h"
#include "platform/kelvet/crypto.h"

namespace ArchiveServer {

std::shared_ptr<Kelvet::PasswordKeys> HoldPasswordKeys(const std::string& libraryPasswordId,
                                                       const Common::UString& password) noexcept {
  std::shared_ptr<Kelvet::PasswordKeys> keys;
  std::string text;
  try {
    // The engine is given the password in UTF-8, as KelvetSession converts it.
    text = Common::ConvertToUtf8(password);
    keys = Kelvet::PasswordKeys::Hold(libraryPasswordId, text);
  } catch (...) {
    keys = nullptr;
  }
  Kelvet::Wipe(text);
  return keys;
}

}  // namespace ArchiveServer
