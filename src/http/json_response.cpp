/*
 * Turns JSON values into answers and request bodies into JSON values; the JSON text itself is
 * written and parsed by the functions of json_text.h.
 */
#include "http/json_response.h"

#include <json/json.h>

#include <string_view>

#include "http/json_text.h"

namespace Http {

std::unique_ptr<Response> MakeJsonResponseWithHeaders(const std::map<std::string, std::string>& headers,
                                                      const Json::Value& value) {
  auto response = std::make_unique<SimpleResponse>(200);
  for (const auto& [name, text] : headers) response->GetHeaders().Set(name, text);
  // Set after the given headers, so that it wins over a "Content-Type" among them.
  response->GetHeaders().Set("Content-Type", "application/json");
  response->SetBody(std::make_unique<StringBody>(WriteCompactJson(value)));
  return response;
}

std::unique_ptr<Response> MakeJsonResponse(const Json::Value& value) { return MakeJsonResponseWithHeaders({}, value); }

bool ParseJsonBody(Request& request, Json::Value& value) {
  Body& body = *request.GetBody();
  const std::uint64_t size = body.GetSize();
  // Asks for the whole body at once, since the parser needs all its bytes in one contiguous range.
  const char* data = reinterpret_cast<const char*>(body.GetData(UINT64_MAX));
  if (!data || size == 0) return false;  // an empty document is no JSON
  return ParseJson(std::string_view(data, size), value);
}

}  // namespace Http
