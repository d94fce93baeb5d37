/*
 * Derives session ids by hashing the user's identity with a salt, and refuses user names unfit as
 * a folder name.
 */
#include "mobile/login_session_manager_utils.h"

#include <json/value.h>

#include "archive/archive_location.h"
#include "common/error.h"
#include "common/utf8.h"
#include "http/json_text.h"
#include "http/request_utils.h"

namespace Http {

Common::Guid MakeSessionId(const std::string& sole, const Common::UString& userName, std::int32_t accountType) {
  Json::Value identity(Json::objectValue);
  // JsonCpp keeps object members sorted by key, so the order of these assignments does not change
  // the digest.
  identity["AccountName"] = Common::ConvertToUtf8(userName);
  identity["AccountType"] = accountType;
  identity["Sole"] = sole;
  return HashToGuid(WriteCompactJson(identity));
}

void CheckUserName(const Common::UString& userName) {
  if (ArchiveServer::IsSafePathComponent(userName)) return;
  Common::ThrowError(
      Common::Error(kErrorInvalidCredentials, "Failed to open session. Invalid credentials.", ERROR_LOCATION));
}

}  // namespace Http
