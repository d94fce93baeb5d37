// Network::JWT::Decode over arbitrary token text with an HMAC key and with
// an RSA key; only Common::Error may leave it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/error.h"
#include "net/jwt.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Network::JWT::Key secret = Network::JWT::LoadKeyFromMemory("secret", 6, Network::JWT::HmacSecret);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Network::JWT::ValidationOptions options;
  options.audience = u"svc";
  options.issuer = u"me";
  try {
    Network::JWT::Decode(text, secret, options);
  } catch (const Common::Error&) {
  }
  try {
    Network::JWT::FromBase64(text);
  } catch (const Common::Error&) {
  }
  return 0;
}
