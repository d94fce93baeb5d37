// GCC 12 warns falsely inside libstdc++'s regex compiler (the reference the
// matcher is compared with here).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "platform/http_engine/route_pattern.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "platform/http_engine/router.h"

namespace HttpEngine {
namespace {

// The route table's regular expressions, as registered: every shape the
// server's routes use.
const char* const kRoutePatterns[] = {
    "/v[0-9]+/$",
    "^(/v[0-9]+)?/archives/[^/]+/$",
    "^(/v[0-9]+)?/archives/$",
    "^(/v[0-9]+)?/archives/[^/]+/session/?$",
    "^(/v[0-9]+)?/archives/[^/]+/passwords/",
    "/backups/([^/]+)$",
    "/backups/[^/]+/$",
    "^(/v[0-9]+)?/downloads/$",
    "^(/v[0-9]+)?/downloads/[^/]+$",
    "^(/v[0-9]+)?/downloads/[^/]+/content$",
    "^(/v[0-9]+)?/backups/.*/data/.*/$",
    "^(/v[0-9]+)?/archives/[^/]+/mobile/device_info/",
};

// Further syntax beyond the table's, checked the same way.
const char* const kOtherPatterns[] = {
    "a|b|cd",  "^(ab|a)*c$", "x{2}",    "^x{2,}$",   "^x{1,3}$", "(?:ab)+$",      "[a-c-]z",
    "[^a-c]$", "\\d+\\.\\w", "\\s|\\S", "^a.b$",     "a??b",     "^(a*)*$",       "()",
    "^$",      "[\\]x]+",    "[a\\-z]", "^\\/v1\\/", "(a|)+b$",  "^[0-9a-f]{4}$",
};

// Every text meets every pattern of both lists, so a text also serves as a near miss for patterns
// it was not written for: "/archives/abc/sessions" fails "session/?$" by its last letter, and
// "a\nb" fails "^a.b$" because "." takes no line break.
const char* const kTexts[] = {
    "",
    "/",
    "/v1/",
    "/v12/",
    "/v/",
    "/archives/",
    "/v2/archives/",
    "/v2/archives/a/",
    "/archives/a/b/",
    "/archives/abc/session",
    "/archives/abc/session/",
    "/archives/abc/sessions",
    "/v3/archives/x/passwords/",
    "/v3/archives/x/passwords/y",
    "/backups/1",
    "/v1/backups/1/",
    "/backups/a/data/b/",
    "/v1/backups/a/b/data/c/d/",
    "/v1/backups/a/data/",
    "/downloads/",
    "/downloads/d",
    "/downloads/d/content",
    "/downloads/d/content/",
    "/archives/a/mobile/device_info/x",
    "x/v1/archives/",
    "abc",
    "aab",
    "ababc",
    "ac",
    "xx",
    "xxxx",
    "bz",
    "-z",
    "dz",
    "12.a",
    "a\nb",
    "a b",
    "]]x",
    "a-",
    "/v1/x",
    "beef",
    "b",
    "a{,2}",
};

// The expected answers come from std::regex, so a new text or pattern needs none written down, but
// a pattern must be valid in both syntaxes.
TEST(RoutePatternTest, MatchesAsTheStandardLibraryDoesOnShortPaths) {
  std::vector<const char*> patterns(std::begin(kRoutePatterns), std::end(kRoutePatterns));
  patterns.insert(patterns.end(), std::begin(kOtherPatterns), std::end(kOtherPatterns));
  for (const char* pattern : patterns) {
    const RoutePattern ours(pattern);
    const std::regex reference(pattern, std::regex::ECMAScript);
    for (const char* text : kTexts) {
      EXPECT_EQ(ours.Search(text), std::regex_search(text, reference)) << pattern << " in \"" << text << "\"";
    }
  }
}

// A few hundred request paths around every route: the routes' own shapes
// with and without a version, near misses of their literal parts, encoded
// bytes, doubled, missing and trailing slashes.
std::vector<std::string> RoutePaths() {
  // All combinations are made: 6 versions * 32 routes * 5 tails = 960 paths. "x/v2" and "/v1/v2"
  // must fail the patterns anchored with "^(/v[0-9]+)?", yet can still match an unanchored one
  // such as "/backups/[^/]+/$".
  const char* const versions[] = {"", "/v1", "/v", "/V1", "x/v2", "/v1/v2"};
  const char* const routes[] = {
      "/",
      "/archives/",
      "/archives",
      "/archive/",
      "/archives//",
      "/archives/a%2Fb/",
      "/archives/a/session",
      "/archives/a/session/",
      "/archives/a/sessionx",
      "/archives/a/passwords/",
      "/archives/a/password/",
      "/archives/a/mobile/device_info/",
      "/archives/a/mobile/device_inf/",
      "/backups/b",
      "/backups/b/",
      "/backups//",
      "/backup/b/",
      "/backups/b.1/data/mobile/contacts/local/contacts/k1/vcard/body/",
      "/backups/b.1/data/mobile/contacts/",
      "/backups/b.1/data/mobile/contacts",
      "/backups/b.1/dat/mobile/",
      "/backups/b/data//",
      "/backups/%2e%2e/data/x/",
      "/backups/b/commit",
      "/downloads/",
      "/downloads/d",
      "/downloads/d/",
      "/downloads/d/content",
      "/downloads/d/contents",
      "/download/d",
      "/tree/b.1/",
      "/stat",
  };
  // "%00" stays three plain characters, as nothing here decodes the path. "\xff" is negative where
  // char is signed, so the matcher must make it an unsigned byte before indexing its 256-entry
  // tables.
  const char* const tails[] = {"", "/", "x", "%00", "\xff"};
  std::vector<std::string> paths;
  for (const char* version : versions) {
    for (const char* route : routes) {
      for (const char* tail : tails) paths.push_back(std::string(version) + route + tail);
    }
  }
  return paths;
}

TEST(RoutePatternTest, RoutePathsMatchAsTheStandardLibraryDoes) {
  const std::vector<std::string> paths = RoutePaths();
  ASSERT_GE(paths.size(), 500u);
  // The last pattern added wants an "a" with 12 more bytes after it, so the set of states depends
  // on which of the latest 12 bytes were "a": up to 2^12 = 4096 combinations.
  std::vector<const char*> patterns(std::begin(kRoutePatterns), std::end(kRoutePatterns));
  // The last one's table would be too large: its states are followed one by one.
  patterns.insert(patterns.end(),
                  {"ab[c]de", "^ab(c)de$", "b/.*/da", "/(?:ab)cd/", "a\\/b", "^/|/$", "(a|b|/)*a(a|b|/|c){12}"});
  for (const char* pattern : patterns) {
    const RoutePattern ours(pattern);
    const std::regex reference(pattern, std::regex::ECMAScript);
    for (const std::string& path : paths) {
      EXPECT_EQ(ours.Search(path), std::regex_search(path, reference)) << pattern << " in \"" << path << "\"";
    }
  }
}

// Not compared with std::regex, which accepts some of these: "(?=a)", "(?!a)" and "\b" are valid
// ECMAScript but outside the subset.
TEST(RoutePatternTest, PatternsOutsideTheSyntaxAreRefused) {
  for (const char* pattern :
       {"([", "(a", "a)", "[a", "*a", "a**", "+", "(?=a)", "(?!a)", "\\1", "\\b", "a\\", "^*", "[z-a]", "x{3,2}"}) {
    // The braces matter: with parentheses the statement would declare a variable named pattern
    // instead of constructing from it.
    EXPECT_THROW(RoutePattern{pattern}, RoutePatternError) << pattern;
  }
}

// A path at the engine's target limit, run through every route pattern: the
// match takes a fixed stack (this runs under AddressSanitizer in CI, where
// a recursive matcher overflows at about 5 KiB).
TEST(RoutePatternTest, LongPathsThroughEveryRoutePattern) {
  constexpr std::size_t kLength = 4096;
  // Builds a path of exactly kLength bytes: whole units while they fit, then the filler. For
  // "/v1/backups/", "x/" and "data/y/", 4096 - 12 - 7 = 4077 bytes are left, which take 2038 units
  // and one extra "x". The unit must not be empty, or the loop would not end, and head and tail
  // together must not exceed kLength, or the filler's length would wrap around.
  auto padded = [&](std::string head, const std::string& unit, std::string tail) {
    std::string units;
    while (head.size() + units.size() + unit.size() + tail.size() <= kLength) units += unit;
    // The rest is made up with the unit's first byte, right after the head.
    return head + std::string(kLength - head.size() - units.size() - tail.size(), unit[0]) + units + tail;
  };
  // The answers are written by hand, since std::regex is not run on paths this long. Their order
  // is that of kRoutePatterns, so adding or moving a pattern there means changing every list here.
  // The last three paths match nothing; "/v00...09" lacks only the closing slash of the first
  // pattern.
  const struct {
    std::string path;
    std::vector<bool> matches;  // per pattern of kRoutePatterns
  } cases[] = {
      {padded("/v", "1", "/"), {true, false, false, false, false, false, false, false, false, false, false, false}},
      {padded("/archives/", "a", "/"),
       {false, true, false, false, false, false, false, false, false, false, false, false}},
      {padded("/archives/", "ab", "/session"),
       {false, false, false, true, false, false, false, false, false, false, false, false}},
      {padded("/v1/backups/", "x/", "data/y/"),
       {false, false, false, false, false, false, false, false, false, false, true, false}},
      {padded("/backups/", "%2F", ""),
       {false, false, false, false, false, true, false, false, false, false, false, false}},
      {padded("/downloads/", "d", "/content"),
       {false, false, false, false, false, false, false, false, false, true, false, false}},
      {padded("/", "/", ""), std::vector<bool>(std::size(kRoutePatterns), false)},
      {padded("/v", "0", "9"), std::vector<bool>(std::size(kRoutePatterns), false)},
      {padded("", ".", ""), std::vector<bool>(std::size(kRoutePatterns), false)},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(c.path.size(), kLength);
    for (std::size_t i = 0; i < std::size(kRoutePatterns); ++i) {
      EXPECT_EQ(RoutePattern(kRoutePatterns[i]).Search(c.path), c.matches[i])
          << kRoutePatterns[i] << " in " << c.path.substr(0, 40) << "...";
    }
  }
}

// Serves only as an address to compare: Router::Find returns the handler without calling it.
class NamedHandler final : public Handler {
 public:
  std::shared_ptr<Job> Handle(Request&, Completion&) override { return nullptr; }
};

class PatternTable final : public RouteTable {
 public:
  // The router keeps pointers to the vector's elements, so the vector must outlive it and must not
  // be resized. It needs one handler for each regular expression, at the same index, and two more
  // for the wildcards.
  explicit PatternTable(std::vector<NamedHandler>& handlers) : handlers_(handlers) {}
  void Visit(RouteVisitor& visitor) override {
    for (std::size_t i = 0; i < std::size(kRoutePatterns); ++i) {
      visitor.OnRoute(PatternKind::Regex, kRoutePatterns[i], kMethodAny, 0, handlers_[i]);
    }
    visitor.OnRoute(PatternKind::Wildcard, "*/backups/*/commit", kMethodPost, 0, handlers_[std::size(kRoutePatterns)]);
    visitor.OnRoute(PatternKind::Wildcard, "/tree/*/", kMethodGet, 0, handlers_[std::size(kRoutePatterns) + 1]);
  }

 private:
  std::vector<NamedHandler>& handlers_;
};

TEST(RouterTest, LongPathsThroughTheWholeTable) {
  std::vector<NamedHandler> handlers(std::size(kRoutePatterns) + 2);
  const Router router(std::make_shared<PatternTable>(handlers));
  const std::string filler(4000, 'a');
  EXPECT_EQ(router.Find("/v1/backups/" + filler + "/data/x/", kMethodGet), &handlers[10]);
  EXPECT_EQ(router.Find("/v1/backups/" + filler + "/commit", kMethodPost), &handlers[std::size(kRoutePatterns)]);
  EXPECT_EQ(router.Find("/tree/" + filler + "/", kMethodGet), &handlers[std::size(kRoutePatterns) + 1]);
  EXPECT_EQ(router.Find("/" + filler + std::string(95, '/'), kMethodGet), nullptr);
  EXPECT_EQ(router.Find(std::string(4096, '/'), kMethodPost), nullptr);
}

}  // namespace
}  // namespace HttpEngine
