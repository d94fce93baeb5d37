// The credentials that the online account client sends for an account, and
// the account kinds.
//
// A login is either a typed password or a JSON Web Token (optionally with the
// storage account identifier); the form is kept in its own field and decides
// alone how the credentials are written into a request. The password text is
// never inspected, so a password that happens to look like a token form is
// still sent as a password.
#pragma once

#include <cstdint>

#include "common/ustring.h"

namespace Backup::Online {

// Account kinds (the values of the login session and the archive layer).
enum Type : std::uint32_t {
  kConsumer = 1,
  kBusiness = 2,
};

struct Credentials {
  enum class Form { Password, Token };

  Common::UString Login;
  // The typed password (Form::Password); sent as its MD5 digest.
  Common::UString Password;
  Form Kind = Form::Password;
  // Form::Token: the token and, when not empty, the storage account identifier.
  Common::UString Token;
  Common::UString AccountId;
};

}  // namespace Backup::Online
