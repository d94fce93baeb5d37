// Header collections. StdMapHeaders keeps its headers in an ordered,
// case-sensitive map; a name usually has one value, and Append gives it more
// (one header line each, as cookies need). As a HeaderVisitor it copies what
// it visits (Set).
#pragma once

#include <map>
#include <string>

#include "common/non_copyable.h"

namespace Http {

class HeaderVisitor : public Common::NonCopyable {
 public:
  virtual ~HeaderVisitor() = default;
  virtual void Visit(const std::string& name, const std::string& value) = 0;
};

class Headers : public Common::NonCopyable {
 public:
  virtual ~Headers() = default;
  virtual void Visit(HeaderVisitor& visitor) const = 0;
  // The value of `name` and true; false (and `value` unchanged) when absent.
  virtual bool TryGet(const std::string& name, std::string& value) const = 0;
  // Adds or overwrites.
  virtual void Set(const std::string& name, const std::string& value) = 0;
  // Adds when absent and gives true; otherwise changes nothing and gives false.
  virtual bool Add(const std::string& name, const std::string& value) = 0;
  // Adds one more value of `name` after those it has; each value is visited
  // as a header of its own. TryGet gives the first.
  virtual void Append(const std::string& name, const std::string& value) = 0;
};

class StdMapHeaders : public Headers, public HeaderVisitor {
 public:
  StdMapHeaders() = default;
  explicit StdMapHeaders(const std::map<std::string, std::string>& headers)
      : headers_(headers.begin(), headers.end()) {}

  void Visit(HeaderVisitor& visitor) const override;
  bool TryGet(const std::string& name, std::string& value) const override;
  void Set(const std::string& name, const std::string& value) override;
  bool Add(const std::string& name, const std::string& value) override;
  void Append(const std::string& name, const std::string& value) override;
  // As a visitor: Set.
  void Visit(const std::string& name, const std::string& value) override { Set(name, value); }

 private:
  // Values of one name in the order they were added.
  std::multimap<std::string, std::string> headers_;
};

}  // namespace Http
