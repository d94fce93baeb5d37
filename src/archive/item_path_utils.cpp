/*
 * Splits, joins and resolves item paths purely as text, without checking that the result is a
 * valid key.
 */
#include "archive/item_path_utils.h"

namespace ArchiveServer {

std::string SplitFirstSegment(std::string& text, char separator) {
  const std::size_t position = text.find(separator);
  std::string segment;
  if (position == std::string::npos) {
    segment.swap(text);
  } else {
    segment = text.substr(0, position);
    text.erase(0, position + 1);
  }
  return segment;
}

std::string JoinItemPath(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  return a + "/" + b;
}

std::string ResolveRelativeItemPath(const std::string& base, const std::string& relative) {
  if (base.empty()) return relative;
  if (relative.empty()) return base;
  static constexpr char kUp[] = "../";
  std::size_t cut = base.size();
  if (base.back() == '/') --cut;
  std::size_t relativeStart = 0;
  for (std::size_t up = relative.find(kUp); up != std::string::npos; up = relative.find(kUp, relativeStart)) {
    // The test for 0 keeps cut - 1 from wrapping round and searching the whole base again.
    const std::size_t slash = cut == 0 ? std::string::npos : base.rfind('/', cut - 1);
    if (slash == std::string::npos) {
      cut = base.size();
      break;
    }
    // For (a/b/c, ../../x) cut goes from 5 to 3 to 1 and relativeStart from 0 to 3 to 6, leaving
    // "a", "/" and "x".
    cut = slash;
    relativeStart = up + 3;
  }
  return base.substr(0, cut) + "/" + relative.substr(relativeStart);
}

}  // namespace ArchiveServer
