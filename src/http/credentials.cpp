#include "http/credentials.h"

#include "http/request_utils.h"

namespace Http {

Credentials::Credentials(const Common::UString& name, const std::string& tokenText, const Common::UString& accountId)
    : userName(ToLower(name)), token(tokenText), storageAccountId(accountId) {}

}  // namespace Http
