#include "http/credentials.h"

#include "common/code_page.h"
#include "common/error.h"
#include "common/message_catalog.h"
#include "common/text_format.h"
#include "common/utf8.h"

namespace Http {

Credentials::Credentials(const Common::UString& name, const std::string& tokenText, const Common::UString& accountId)
    : userName(name), token(tokenText), storageAccountId(accountId) {
  if (!Common::ToLowerInPlace(userName)) {
    const std::string message =
        Common::FormatWithArgument(Common::GetMessageText8(Common::Msg::LowerCaseFailed), Common::WideToAscii(name));
    Common::ThrowError(Common::Error(0x2A00001, message, ERROR_LOCATION_AT("ToLower", __LINE__)));
  }
}

}  // namespace Http
