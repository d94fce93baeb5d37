// Helpers of the HTTP session manager that the login shares: the session id
// of a user and account type, and the rule for user names.
#pragma once

#include <cstdint>
#include <string>

#include "common/guid.h"
#include "common/ustring.h"
#include "http/error_response.h"

namespace Http {

// The id of the session of `userName` (lower case) and `accountType`: the
// salted digest of the compact JSON {"AccountName", "AccountType", "Sole"}.
// The same inputs give the same id; `sole` (random, made once per manager)
// keeps the ids of one run apart from those of any other. Throws when the
// name cannot be converted to UTF-8.
Common::Guid MakeSessionId(const std::string& sole, const Common::UString& userName, std::int32_t accountType);

// A user name names a folder of the local archive root: it must be a single
// path component (not empty, not "." or "..", no "/", "\\", NUL or control
// character). Throws kErrorInvalidCredentials (answered 401) otherwise, before anything
// touches a file.
void CheckUserName(const Common::UString& userName);

}  // namespace Http
