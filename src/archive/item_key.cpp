/*
 * Turns UTF-16 item paths into UTF-8 keys and rejects those that could name no place, or more than
 * one, in the item tree. ToItemKey converts first and checks the resulting bytes, so zero units
 * must survive the conversion to be caught.
 */
#include "archive/item_key.h"

#include "archive/archive_errors.h"
#include "common/utf8.h"

namespace ArchiveServer {

bool IsValidItemKey(std::string_view key) {
  if (key.empty() || key.find('\0') != std::string_view::npos) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = key.find('/', start);
    const std::string_view segment = key.substr(start, end == std::string_view::npos ? end : end - start);
    // A trailing slash is caught here too: for "a/" the next start equals the size and the segment
    // is empty.
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

void CheckItemKey(std::string_view key) {
  if (!IsValidItemKey(key)) {
    Common::ThrowError(MakeItemError(kErrorInvalidData, "Invalid item path.", std::string(key), 0, ERROR_LOCATION));
  }
}

std::string ToKeyBytes(const Common::UString& path) {
  std::string key;
  std::size_t start = 0;
  while (true) {
    // The conversion stops at a 0 unit: convert the pieces between them.
    const std::size_t zero = path.find(u'\0', start);
    const std::size_t end = zero == Common::UString::npos ? path.size() : zero;
    std::string piece;
    Common::TryConvertToUtf8(piece, path.data() + start, static_cast<std::ptrdiff_t>(end - start));
    key += piece;
    if (zero == Common::UString::npos) return key;
    key.push_back('\0');
    // Skips the zero just copied; a zero at the very end leaves an empty last piece.
    start = zero + 1;
  }
}

std::string ToItemKey(const Common::UString& path) {
  std::string key = ToKeyBytes(path);
  CheckItemKey(key);
  return key;
}

}  // namespace ArchiveServer
