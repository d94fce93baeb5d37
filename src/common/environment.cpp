/*
 * Reads an environment variable by converting its name to UTF-8 and decoding the value, with
 * failures giving empty text.
 */
#include "common/environment.h"

#include <cstdlib>
#include <string>

#include "common/utf8.h"

namespace Common {

UString GetEnvironmentVariable(const UString& name) {
  const std::string key = ConvertToUtf8(name);
  const char* value = std::getenv(key.c_str());
  UString out;
  if (!value || !TryConvertFromUtf8(out, value, -1)) return UString();
  return out;
}

}  // namespace Common
