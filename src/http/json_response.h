// JSON answers and JSON request bodies. Answers have status 200, the
// "Content-Type" "application/json" and the compact text of the document (no
// blanks, members in byte-wise name order, bytes of strings written as they
// are, one line feed at the end).
#pragma once

#include <map>
#include <memory>
#include <string>

#include <json/forwards.h>

#include "http/request.h"

namespace Http {

// `headers` plus "Content-Type" "application/json" (replacing a given one).
std::unique_ptr<Response> MakeJsonResponseWithHeaders(const std::map<std::string, std::string>& headers,
                                                      const Json::Value& value);
std::unique_ptr<Response> MakeJsonResponse(const Json::Value& value);

// Parses the whole request body (comments allowed, any value at the top) into
// `value`; false, without throwing, when it is not JSON (an empty body
// included, and a document nested too deeply to read). The callers answer
// with their own error.
bool ParseJsonBody(Request& request, Json::Value& value);

}  // namespace Http
