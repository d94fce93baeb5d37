// Item-path helpers shared by the scheme walk and the code that stores and
// reads items: item paths are UTF-8 texts whose segments are separated by "/".
#pragma once

#include <string>

namespace ArchiveServer {

// Cuts the first segment off `text` and returns it; `text` loses the segment
// and the separator. Without a separator the whole text is the segment and
// `text` becomes empty. A leading separator gives an empty segment.
std::string SplitFirstSegment(std::string& text, char separator);

// a, "/" and b; an empty side gives the other one. Separators are neither
// merged nor removed (a/ and b give a//b).
std::string JoinItemPath(const std::string& a, const std::string& b);

// `relative`, whose "../" parts climb from the end of `base`, resolved against
// `base`: (a/b/c, ../../x) gives a/x, (a/b/c/, ../x) a/b/x, (a/b, x) a/b/x.
// Text before a "../" is dropped ((a/b/c, x/../y) gives a/b/y). When the base
// runs out of segments the climbing stops and the whole base is kept
// ((a, ../x) gives a/../x): callers that must stay inside a tree check the
// result themselves.
std::string ResolveRelativeItemPath(const std::string& base, const std::string& relative);

}  // namespace ArchiveServer
