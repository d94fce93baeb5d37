#include "http/content_disposition.h"

#include <cstring>

#include "http/request_utils.h"

namespace Http {

namespace {

// RFC 8187 attr-char.
bool IsAttributeCharacter(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
  return c != 0 && std::strchr("!#$&+-.^_`|~", c) != nullptr;
}

}  // namespace

std::string WithoutControlCharacters(std::string_view name) {
  std::string clean;
  clean.reserve(name.size());
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7F) clean += c;
  }
  return clean;
}

std::string EscapeQuoted(std::string_view text) {
  std::string quoted;
  quoted.reserve(text.size());
  for (const char c : text) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted;
}

std::string EncodeExtValue(std::string_view text) {
  return "UTF-8''" + PercentEncodeExcept(text, IsAttributeCharacter);
}

}  // namespace Http
