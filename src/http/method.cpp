/*
 * Looks up the printable names of method and version bytes, with a fixed text for bytes that have
 * none.
 */
#include "http/method.h"

namespace Http {

const char* MethodName(std::uint8_t method) {
  // Indexed by the method byte, so the order must follow the Method enum.
  static const char* const kNames[] = {"GET",    "HEAD",  "POST",    "PUT",      "DELETE",    "MKCOL",
                                       "COPY",   "MOVE",  "OPTIONS", "PROPFIND", "PROPPATCH", "LOCK",
                                       "UNLOCK", "TRACE", "CONNECT", "PATCH"};
  // kMethodAny (17) lies past the 16 entries and gives "UNKNOWN".
  return method < sizeof kNames / sizeof kNames[0] ? kNames[method] : "UNKNOWN";
}

const char* VersionName(std::uint8_t version) {
  switch (version) {
    case kHttp10: return "1.0";
    case kHttp11: return "1.1";
    default: return "INVALID";
  }
}

}  // namespace Http
