// The engine's route table, built once from the caller's RouteTable: exact
// patterns in a hash map, wildcard and regular-expression patterns in visiting
// order. Every match takes time linear in the path and a fixed stack.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/http_engine/http_engine.h"
#include "platform/http_engine/route_pattern.h"

namespace HttpEngine {

class Router {
 public:
  // Throws RoutePatternError for a regular expression that does not compile.
  explicit Router(std::shared_ptr<RouteTable> table);
  // The handler for the raw path and method byte, or none.
  Handler* Find(std::string_view path, std::uint8_t method) const;

 private:
  struct Route {
    PatternKind kind;
    std::string pattern;
    std::uint8_t method;
    Handler* handler;
    std::optional<RoutePattern> regex;  // for Regex routes
  };
  static bool MethodFits(const Route& route, std::uint8_t method) {
    return route.method == method || route.method == kMethodAny;
  }
  std::shared_ptr<RouteTable> table_;  // keeps the handlers alive
  // Looked up by the path's view, without a copy of it.
  struct PathHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view path) const { return std::hash<std::string_view>()(path); }
  };
  std::unordered_map<std::string, std::vector<Route>, PathHash, std::equal_to<>> exact_;
  std::vector<Route> patterns_;
};

}  // namespace HttpEngine
