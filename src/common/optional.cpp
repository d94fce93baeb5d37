/*
 * Raises the null-value error for both forms of Optional::Get, naming Get as its location.
 */
#include "common/optional.h"

#include "common/message_catalog.h"

namespace Core {

void ThrowOptionalNull() {
  Common::ThrowError(Common::Error(kErrorOptionalNull, Common::GetMessageText(Common::Msg::OptionalValueNull),
                                   ERROR_LOCATION_AT("Get", 185)));
}

}  // namespace Core
