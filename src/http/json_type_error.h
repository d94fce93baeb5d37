// The names of JSON value types and the error that handlers raise when a
// member of a request document has the wrong type. Type numbers are those of
// the JSON library (0 null, 1 int, 2 uint, 3 real, 4 string, 5 boolean,
// 6 array, 7 object).
#pragma once

#include <cstdint>

#include "common/error.h"

namespace Http {

inline constexpr std::uint32_t kJsonTypeErrorCode = 0x2A00016;

// "null", "int", "uint", "real", "string", "boolean", "array", "object", and
// "undefined" for any other number.
const char* GetJsonTypeName(int type);

// 0x2A00016 "Invalid json type. Expected <expected>, recieved <actual>".
Common::Error MakeJsonTypeError(const Common::ErrorLocation& location, int actualType, int expectedType);

}  // namespace Http
