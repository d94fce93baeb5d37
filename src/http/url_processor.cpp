/*
 * Finds an identifier in a request's path by searching for a fixed prefix and, in SessionExtractor
 * and its subclass, a suffix. ArchiveIdExtractor trims the SessionExtractor result before decoding
 * it, so the cut is made on the still-escaped text. A path without the prefix gives an empty text.
 */
#include "http/url_processor.h"

#include "http/request.h"

namespace Http {

std::string SessionExtractor::Extract(const std::string& path) const {
  const std::size_t found = path.find(prefix_);
  if (found == std::string::npos) return std::string();
  const std::size_t start = found + prefix_.size();
  // The suffix is looked for only after the prefix, so a suffix text that
  // also occurs inside the prefix or before it never cuts the identifier.
  const std::size_t end = path.find(suffix_, start);
  if (end == std::string::npos) return path.substr(start);
  return path.substr(start, end - start);
}

std::string SessionExtractor::Process(const Request& request) const { return Extract(request.GetUri().GetPath().Path); }

std::string ArchiveIdExtractor::Process(const Request& request) const {
  std::string id = SessionExtractor::Process(request);
  // With the suffix "/" no slash is left here; with a longer suffix that does not occur, "A1/"
  // becomes "A1".
  const std::size_t slash = id.rfind('/');
  if (slash != std::string::npos) id.erase(slash);
  return DecodePercentEscapes(id, "/");
}

std::string PrefixPathExtractor::Process(const Request& request) const {
  const std::string path = request.GetUri().GetPath().Path;
  const std::size_t found = path.find(prefix_);
  if (found == std::string::npos) return std::string();
  return path.substr(found + prefix_.size());
}

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string DecodePercentEscapes(const std::string& text, std::string_view keep) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool escape =
        text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0;
    const char byte = escape ? static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2])) : text[i];
    // A kept escape adds only its "%" here; the next rounds copy its digits as plain characters,
    // so "%2f" keeps its spelling.
    if (!escape || keep.find(byte) != std::string_view::npos) {
      out += text[i];
      continue;
    }
    out += byte;
    // Steps over both digits, so "%2541" gives "%41" and not "A".
    i += 2;
  }
  return out;
}

}  // namespace Http
