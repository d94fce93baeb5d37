// Small helpers of the request handlers: reading one query field and making an
// answer without content.
#pragma once

#include <memory>
#include <string>

#include "http/request.h"

namespace Http {

// The value TryGet finds for `name` (the first of several), or empty text.
std::string GetQueryParameter(const UriQuery& fields, const std::string& name);

// Status `status` (kept as 16 bits), no headers, an empty body.
std::unique_ptr<Response> MakeEmptyResponse(int status);

}  // namespace Http
