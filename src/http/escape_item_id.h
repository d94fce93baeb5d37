// Item ids as archive path components. An id that could change the meaning of
// an item path (a separator, a reserved character, a byte outside printable
// ASCII, a leading "~") is replaced by "~" and a digest of the id.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace Http {

// Empty stays empty; a printable ASCII id without a leading "~" and without
// any of the reserved characters stays unchanged; every other id becomes "~"
// followed by the URL-safe Base64 (no padding) of its 16-byte digest.
std::string EscapeItemId(const std::string& id);

// The salted 16-byte digest behind escaped ids; the salt is the same for
// every call, so a text always gives the same digest.
std::array<std::uint8_t, 16> DigestText(const std::string& text);

}  // namespace Http
