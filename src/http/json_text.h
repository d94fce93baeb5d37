// The compact text form of JSON answers and reports: no blanks between tokens,
// object members in byte-wise ascending order of their names, one line feed at
// the end. Texts are written byte for byte (only quotes, backslashes and
// control characters are escaped), so 8-bit texts narrowed from UTF-16 keep
// their bytes.
#pragma once

#include <string>

namespace Json {
class Value;
}

namespace Http {

std::string WriteCompactJson(const Json::Value& value);

}  // namespace Http
