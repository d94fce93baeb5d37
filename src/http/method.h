// Method and version bytes of the HTTP model. Method bytes 0-15 name the
// methods below; kMethodAny (17) appears only in registrations whose handler
// dispatches by method itself. Version bytes: 1 HTTP/1.0, 2 HTTP/1.1.
#pragma once

#include <cstdint>

namespace Http {

enum Method : std::uint8_t {
  kMethodGet = 0,
  kMethodHead = 1,
  kMethodPost = 2,
  kMethodPut = 3,
  kMethodDelete = 4,
  kMethodMkcol = 5,
  kMethodCopy = 6,
  kMethodMove = 7,
  kMethodOptions = 8,
  kMethodPropfind = 9,
  kMethodProppatch = 10,
  kMethodLock = 11,
  kMethodUnlock = 12,
  kMethodTrace = 13,
  kMethodConnect = 14,
  kMethodPatch = 15,
  kMethodAny = 17,
};

enum Version : std::uint8_t {
  kHttp10 = 1,
  kHttp11 = 2,
};

// "GET" ... "PATCH"; "UNKNOWN" for every other byte, 17 included.
const char* MethodName(std::uint8_t method);
// "1.0", "1.1"; "INVALID" for every other byte.
const char* VersionName(std::uint8_t version);

}  // namespace Http
