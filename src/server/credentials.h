// The credentials of a login session: who the session is opened for.
// Exec-handler mode fills them from the command line; the session layer
// opens or finds the login session they name.
#pragma once

#include <string>

#include "common/ustring.h"

namespace Http {

struct Credentials {
  Common::UString userName;
  Common::UString password;
  std::string token;
  Common::UString storageAccountId;
};

}  // namespace Http
