// Request header values and path pieces that come from outside: the "Range"
// header against entity sizes taken from the input, the cookie reader, and
// the backup-id and API-version readers of a path. Aborts when a resolved
// range leaves the entity or the cookie reader loses a part.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "http/byte_ranges.h"
#include "http/cookies.h"
#include "http/request_utils.h"

namespace {

void CheckRanges(const std::string& value, std::uint64_t size) {
  const auto ranges = Http::ParseByteRanges(value);
  if (!ranges) return;
  ranges->Resolve(size);
  if (!ranges->IsValid()) return;
  for (const auto& [first, length] : ranges->GetRanges()) {
    if (length == 0 || first >= size || length > size - first) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  std::uint64_t entity = 0;
  if (size) std::memcpy(&entity, data, std::min(size, sizeof entity));
  for (const std::uint64_t length : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{1000}, entity}) {
    CheckRanges(text, length);
  }

  const Http::CookieMap cookies = Http::ParseCookies(text);
  if (cookies.size() != static_cast<std::size_t>(std::count(text.begin(), text.end(), ';')) + 1) std::abort();

  const std::int64_t slice = Http::ParseSliceNumber(text);
  if (slice < -1 || slice > 0xFFFFFFFFll) std::abort();
  (void)Http::GetApiVersion(text);
  return 0;
}
