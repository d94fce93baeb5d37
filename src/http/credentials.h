// The credentials of a login session: who the session is opened for. The
// user name is kept in lower case, so that sessions are found whatever the
// letter case a client sends.
#pragma once

#include <string>

#include "common/ustring.h"

namespace Http {

struct Credentials {
  Credentials() = default;
  // A token login: the user name lower-cased, no password. Throws
  // Common::Error 0x2A00001 when the name cannot be lower-cased.
  Credentials(const Common::UString& userName, const std::string& token, const Common::UString& storageAccountId);

  Common::UString userName;
  Common::UString password;
  std::string token;
  Common::UString storageAccountId;
};

}  // namespace Http
