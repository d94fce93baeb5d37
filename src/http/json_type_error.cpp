/*
 * Turns JSON type numbers into names and builds from two of them the error for a member of the
 * wrong type.
 */
#include "http/json_type_error.h"

#include <iterator>
#include <string>

#include "common/text_format.h"

namespace Http {

const char* GetJsonTypeName(int type) {
  static constexpr const char* kNames[] = {"null", "int", "uint", "real", "string", "boolean", "array", "object"};
  // The bound comes from the table itself; 8 and -1 both give "undefined" instead of reading
  // outside it.
  if (type < 0 || type >= static_cast<int>(std::size(kNames))) return "undefined";
  return kNames[type];
}

Common::Error MakeJsonTypeError(const Common::ErrorLocation& location, int actualType, int expectedType) {
  // The text as the system has always spelled it.
  static const std::string format = "Invalid json type. Expected {0}, recieved {1}";
  // {0} takes the expected type, though the parameters list the actual one first.
  return Common::Error(
      kJsonTypeErrorCode,
      Common::FormatWithTwoArguments(format, GetJsonTypeName(expectedType), GetJsonTypeName(actualType)), location);
}

}  // namespace Http
