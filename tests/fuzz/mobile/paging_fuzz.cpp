// Values of the data route that come from outside: the "after" cursor of a
// list request and a download file name taken from client JSON. Aborts when a
// key does not come back from its cursor, when a next-page link carries a byte
// that would change its query, or when a Content-Disposition value carries a
// control character.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "mobile/blob_attributes.h"
#include "mobile/paging.h"

namespace {

bool IsLinkByte(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
         std::string("-._~%?&=").find(c) != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  using namespace ArchiveServer::Handlers;

  (void)DecodePageCursor(text);
  if (DecodePageCursor(EncodePageCursor(text)).key != text) std::abort();

  const std::string link = BuildNextPageLink(ArchiveServer::PageOffset{-1, text}, text, text, true, true);
  for (const char c : link) {
    if (!IsLinkByte(c)) std::abort();
  }

  for (const char c : MakeContentDisposition(text)) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) std::abort();
  }
  return 0;
}
