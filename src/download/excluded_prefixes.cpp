/*
 * Turns a JSON array into a shared, sorted list of strings; a missing member gives an empty list,
 * not a null pointer.
 */
#include "download/excluded_prefixes.h"

#include <json/value.h>

#include <algorithm>

namespace ArchiveServer {

std::shared_ptr<const ExcludedPrefixes> ReadExcludedPrefixes(const Json::Value& downloadScheme) {
  auto prefixes = std::make_shared<ExcludedPrefixes>();
  const Json::Value& list = downloadScheme["excluded_prefixes"];
  if (list.isArray()) {
    prefixes->reserve(list.size());
    for (const Json::Value& prefix : list) {
      if (prefix.isString()) prefixes->push_back(prefix.asString());
    }
  }
  // Stable, so prefixes of equal length keep their order from the scheme.
  std::stable_sort(prefixes->begin(), prefixes->end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return prefixes;
}

}  // namespace ArchiveServer
