#include "http/uri.h"

#include <algorithm>
#include <climits>
#include <cstdlib>

namespace Http {

void SimpleUri::AddQuery(const std::string& part) {
  if (!query_.empty()) query_ += '&';
  query_ += part;
}

void SimpleUri::Parse(const std::string& url, SimpleUri& uri) {
  if (url.empty()) return;
  const std::size_t end = url.size();
  const std::size_t query = std::min(url.find('?'), end);

  // A scheme only when "://" follows the first ":" and comes before any "?".
  std::size_t start = 0;
  const std::size_t colon = url.find(':');
  if (colon != std::string::npos && colon < query && end - colon > 3 && url.compare(colon, 3, "://") == 0) {
    uri.scheme_ = url.substr(0, colon);
    start = colon + 3;
  }

  // The authority ends at the first "/" or at the "?", whichever comes first,
  // so a "/" inside the query never starts a path.
  const std::size_t slash = std::min(url.find('/', start), end);
  const bool hasPath = slash < query;
  const std::size_t authorityEnd = std::min(slash, query);
  const std::size_t portColon = std::min(url.find(':', start), authorityEnd);
  uri.authority_.Host = url.substr(start, portColon - start);
  if (portColon < authorityEnd) {
    const std::string digits = url.substr(portColon + 1, authorityEnd - portColon - 1);
    const long port = std::strtol(digits.c_str(), nullptr, 10);
    uri.authority_.Port = port < INT_MIN || port > INT_MAX ? 0 : static_cast<std::int32_t>(port);
  }
  if (hasPath) uri.path_.Path = url.substr(slash, query - slash);
  if (query < end) uri.query_ = url.substr(query + 1);
}

}  // namespace Http
