/*
 * Implements the header map on a multimap, where Set and Add keep a name to one value and Append
 * lets it have several.
 */
#include "http/headers.h"

namespace Http {

void StdMapHeaders::Visit(HeaderVisitor& visitor) const {
  for (const auto& [name, value] : headers_) visitor.Visit(name, value);
}

bool StdMapHeaders::TryGet(const std::string& name, std::string& value) const {
  // lower_bound lands on the oldest value of the name, or on the next greater name when it is
  // absent.
  auto it = headers_.lower_bound(name);
  if (it == headers_.end() || it->first != name) return false;
  value = it->second;
  return true;
}

void StdMapHeaders::Set(const std::string& name, const std::string& value) {
  // Erases every value of the name, appended ones included.
  headers_.erase(name);
  headers_.emplace(name, value);
}

bool StdMapHeaders::Add(const std::string& name, const std::string& value) {
  if (headers_.count(name) != 0) return false;
  headers_.emplace(name, value);
  return true;
}

void StdMapHeaders::Append(const std::string& name, const std::string& value) { headers_.emplace(name, value); }

}  // namespace Http
