#include "http/escape_item_id.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "common/md5.h"
#include "common/text_checks.h"

namespace Http {

namespace {

// The characters that never stay in an item path component.
constexpr char kForbidden[] = "/{}= <>!?&#:;\"'~+[]|`^\\";
static_assert(sizeof(kForbidden) - 1 == 23);

// The salt of the id digest; the same for every call.
constexpr std::uint8_t kDigestSalt[4] = {'V', 'l', 'T', 'r'};

bool NeedsEscape(const std::string& id) {
  if (id.front() == '~') return true;
  // The printable test lets one trailing 0 byte pass; no 0 byte may reach a path.
  if (id.find('\0') != std::string::npos) return true;
  if (!AppBackup::IsPrintableAsciiString(id, false)) return true;
  return id.find_first_of(kForbidden, 0, sizeof(kForbidden) - 1) != std::string::npos;
}

}  // namespace

std::array<std::uint8_t, 16> DigestText(const std::string& text) {
  std::array<std::uint8_t, 20> buffer{};
  std::memcpy(buffer.data(), kDigestSalt, sizeof(kDigestSalt));
  Common::Md5Crypt(buffer.data(), text.data(), static_cast<int>(text.size()));
  std::array<std::uint8_t, 16> digest{};
  std::memcpy(digest.data(), buffer.data() + 4, digest.size());
  return digest;
}

std::string EscapeItemId(const std::string& id) {
  if (id.empty() || !NeedsEscape(id)) return id;
  const std::array<std::uint8_t, 16> digest = DigestText(id);

  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out = "~";
  for (int i = 0; i < 15; i += 3) {
    const std::uint32_t group = (digest[i] << 16) | (digest[i + 1] << 8) | digest[i + 2];
    out += kAlphabet[(group >> 18) & 0x3F];
    out += kAlphabet[(group >> 12) & 0x3F];
    out += kAlphabet[(group >> 6) & 0x3F];
    out += kAlphabet[group & 0x3F];
  }
  out += kAlphabet[digest[15] >> 2];
  out += kAlphabet[(digest[15] & 0x03) << 4];
  return out;
}

}  // namespace Http
