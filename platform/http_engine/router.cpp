/*
 * Finds the handler for a path and method. The constructor lets the caller's table visit a
 * collector, which files exact routes by path and appends the others to a list, compiling regular
 * expressions once. Find tries the exact routes first, then the list, where the first route
 * fitting both method and path wins.
 */
#include "platform/http_engine/router.h"

namespace HttpEngine {

bool MatchGlob(std::string_view pattern, std::string_view text) {
  // Greedy scan remembering the last "*": linear in practice, never recursive.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // The last "*" takes one more byte and the rest is retried: for "*ab" on "aab", "b" fails
      // against the second "a", mark goes from 0 to 1, and "ab" then fits.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

Router::Router(std::shared_ptr<RouteTable> table) : table_(std::move(table)) {
  class Collector final : public RouteVisitor {
   public:
    explicit Collector(Router& router) : router_(router) {}
    void OnRoute(PatternKind kind, const std::string& pattern, std::uint8_t method, std::int32_t,
                 Handler& handler) override {
      Route route{kind, pattern, method, &handler, {}};
      if (kind == PatternKind::Exact) {
        router_.exact_[pattern].push_back(std::move(route));
        return;
      }
      if (kind == PatternKind::Regex) route.regex.emplace(pattern);
      router_.patterns_.push_back(std::move(route));
    }

   private:
    Router& router_;
  } collector(*this);
  if (table_) table_->Visit(collector);
}

Handler* Router::Find(std::string_view path, std::uint8_t method) const {
  if (auto it = exact_.find(path); it != exact_.end()) {
    for (const Route& route : it->second) {
      if (MethodFits(route, method)) return route.handler;
    }
  }
  // Also reached when the path has exact routes but none fits the method.
  for (const Route& route : patterns_) {
    if (!MethodFits(route, method)) continue;
    const bool match = route.kind == PatternKind::Wildcard ? MatchGlob(route.pattern, path) : route.regex->Search(path);
    if (match) return route.handler;
  }
  return nullptr;
}

}  // namespace HttpEngine
