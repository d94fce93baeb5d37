/*
 * Wraps a query lookup and a response construction for handlers.
 */
#include "http/request_handler_utils.h"

namespace Http {

std::string GetQueryParameter(const UriQuery& fields, const std::string& name) {
  std::string value;
  // After a miss, nothing TryGet may have left in the text is passed on.
  if (!fields.TryGet(name, value)) value.clear();
  return value;
}

std::unique_ptr<Response> MakeEmptyResponse(int status) {
  return std::make_unique<SimpleResponse>(static_cast<std::uint16_t>(status));
}

}  // namespace Http
