#include "http/headers.h"

namespace Http {

void StdMapHeaders::Visit(HeaderVisitor& visitor) const {
  for (const auto& [name, value] : headers_) visitor.Visit(name, value);
}

bool StdMapHeaders::TryGet(const std::string& name, std::string& value) const {
  auto it = headers_.find(name);
  if (it == headers_.end()) return false;
  value = it->second;
  return true;
}

void StdMapHeaders::Set(const std::string& name, const std::string& value) { headers_[name] = value; }

bool StdMapHeaders::Add(const std::string& name, const std::string& value) {
  return headers_.emplace(name, value).second;
}

}  // namespace Http
