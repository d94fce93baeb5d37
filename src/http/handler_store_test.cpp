/*
 * Tests the glob matcher by itself and next to the engine router's matcher, then the store's
 * order, kinds and ownership, and last the visitor that picks one wildcard registration. The store
 * tests register NamedHandler objects, visit the store and compare what the visitor collected.
 * Names are read back through an unchecked static_cast from RequestHandler, so a store visited
 * here must hold NamedHandler objects only.
 */
#include "http/handler_store.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string_view>

#include "common/error_format.h"
#include "platform/http_engine/http_engine.h"

namespace Http::Server {
namespace {

// For "a*b*c" and "axxbyyc" the first "*" takes "xx" and the second "yy"; without the closing "c"
// no split of the text works. In "/backups/abc/commit" the leading "*" of the pattern takes
// nothing, in "/v2/backups/abc/commit" it takes "/v2".
TEST(MatchWildcardTest, Cases) {
  const struct {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {
      {"*", "", true},
      {"*", "/any/text", true},
      {"***", "", true},
      {"***", "abc", true},
      {"*/backups/*/commit", "/backups/abc/commit", true},
      {"*/backups/*/commit", "/v2/backups/abc/commit", true},
      {"*/backups/*/commit", "/backups/abc/commit/", false},
      {"a*", "a", true},
      {"*a", "", false},
      {"", "", true},
      {"", "a", false},
      {"/Backups/*", "/backups/x", false},  // letter case counts
      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyy", false},
      {"ab", "a", false},
      {"a", "ab", false},
  };
  for (const auto& c : cases) {
    // Lengths come from strlen, so a row here cannot hold a NUL byte; the table of the next test
    // can.
    EXPECT_EQ(MatchWildcard(c.pattern, std::strlen(c.pattern), c.text, std::strlen(c.text)), c.match)
        << "\"" << c.pattern << "\" / \"" << c.text << "\"";
  }
}

// The exec-handler mode matches wildcard registrations with MatchWildcard and
// the engine's router with MatchGlob: one registration must take the same
// paths in both.
TEST(MatchWildcardTest, AcceptsThePathsTheEnginesRouterAccepts) {
  using namespace std::string_view_literals;
  // The texts are string_views because some rows hold NUL: "/a*\0b"sv keeps its five bytes, while
  // a plain literal would end after "/a*". Against "/a\0\0b" the "*" takes the first NUL and the
  // second one is matched literally. The row "*ab" on "abab" needs a retry: "ab" fits at once but
  // leaves text over, so "*" has to grow to two bytes.
  const struct {
    std::string_view pattern;
    std::string_view text;
    bool match;
  } cases[] = {
      // The server's own wildcard routes.
      {"*/backups/*/commit", "/backups/phone1/commit", true},
      {"*/backups/*/commit", "/backups//commit", true},
      {"*/backups/*/commit", "/backups/a/b/commit", true},  // "*" runs over "/"
      {"*/backups/*/commit", "/backups/commit", false},
      {"*/backups/*/commit", "/backups/a/commit/", false},
      {"*/backups/*/commit", "/backups/a/commitx", false},
      {"*/backups/*/commit", "/backups/a/commit/backups/b/commit", true},  // the last "commit" ends the path
      {"*/backups/*/commit", "/Backups/a/commit", false},
      {"/tree/*/", "/tree/phone1.1/", true},
      {"/tree/*/", "/tree//", true},
      {"/tree/*/", "/tree/", false},  // the two "/" around "*" are two bytes
      {"/tree/*/", "/tree/a", false},
      {"/tree/*/", "/tree/a/b/", true},
      {"/tree/*/", "x/tree/a/", false},  // no "*" in front: the path starts with the pattern
      // Runs of "*", empty patterns and paths, backtracking.
      {"", "", true},
      {"", "/", false},
      {"*", "", true},
      {"**", "/a", true},
      {"/*", "", false},
      {"/a**", "/a", true},
      {"*a*", "bab", true},
      {"*a*", "bbb", false},
      {"a*a", "a", false},
      {"a*a", "aa", true},
      {"*ab", "aab", true},
      {"*ab", "abab", true},
      {"*ab", "abaa", false},
      {"a*b*c", "abcabc", true},
      {"a*b*c", "acb", false},
      // Bytes are compared as they are: NUL, bytes above 127, letter case.
      {"/a*\0b"sv, "/a\0\0b"sv, true},
      {"/a*\0b"sv, "/ab"sv, false},
      {"/\xc3\xa9*", "/\xc3\xa9t\xc3\xa9", true},
      {"/\xc3\xa9*", "/\xc3\x89", false},
      {"/A*", "/a", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MatchWildcard(c.pattern.data(), c.pattern.size(), c.text.data(), c.text.size()), c.match)
        << "MatchWildcard \"" << c.pattern << "\" / \"" << c.text << "\"";
    // Both matchers are held to the same column, so a change to one of them fails here unless the
    // other accepts the same paths. A new row must therefore be true of both.
    EXPECT_EQ(HttpEngine::MatchGlob(c.pattern, c.text), c.match)
        << "MatchGlob \"" << c.pattern << "\" / \"" << c.text << "\"";
  }
}

// A handler known by its name, which can also report its own destruction. These tests never send
// it a request; Handle is there because the base class demands it.
class NamedHandler final : public RequestHandler {
 public:
  explicit NamedHandler(std::string name, int* destroyed = nullptr) : name(std::move(name)), destroyed_(destroyed) {}
  ~NamedHandler() override {
    // Counts each destruction, so a handler freed twice or not at all would show as a wrong total.
    if (destroyed_) ++*destroyed_;
  }
  std::shared_ptr<Async::Job> Handle(std::unique_ptr<Request>, std::unique_ptr<Response>&,
                                     Async::ActionHandler&) override {
    return nullptr;
  }
  std::string name;

 private:
  // Borrowed and possibly null; when set, the counter must outlive the handler.
  int* destroyed_;
};

// Turns each visited registration into one line of text. Every overload passes its own kind word,
// so the line also proves which overload the store called, something the path's fields alone could
// not tell.
class Recording final : public HandlerVisitor {
 public:
  void OnHandler(const SimplePath& path, std::int32_t flags, RequestHandler& handler) override {
    Note("exact", path, flags, handler);
  }
  void OnHandler(const WildcardPath& path, std::int32_t flags, RequestHandler& handler) override {
    Note("wildcard", path, flags, handler);
  }
  void OnHandler(const RegexPath& path, std::int32_t flags, RequestHandler& handler) override {
    Note("regex", path, flags, handler);
  }
  std::vector<std::string> seen;

 private:
  void Note(const char* kind, const PathRecord& path, std::int32_t flags, RequestHandler& handler) {
    // The line is kind, pattern, method, flags and handler name, as in "exact /session 2 0 login".
    // to_string prints the method byte as a number, not as a character.
    seen.push_back(std::string(kind) + " " + path.pattern + " " + std::to_string(path.method) + " " +
                   std::to_string(flags) + " " + static_cast<NamedHandler&>(handler).name);
  }
};

TEST(HandlerStoreTest, VisitsEveryRegistrationInOrderWithItsKind) {
  // Declared outside the inner block because the handlers still increment it while the store is
  // being destroyed at the block's end.
  int destroyed = 0;
  {
    HandlerStore store;
    Recording empty;
    // Visiting a store without registrations calls nothing and is no error.
    store.Visit(empty);
    EXPECT_TRUE(empty.seen.empty());

    // The outer braces build the RegexPath and the inner ones its PathRecord base: pattern first,
    // then method.
    store.Register(RegexPath{{"^(/v[0-9]+)?/archives/$", 0}}, 0, std::make_unique<NamedHandler>("list", &destroyed));
    store.Register(SimplePath{{"/session", 2}}, 0, std::make_unique<NamedHandler>("login", &destroyed));
    store.Register(WildcardPath{{"*/commit", 2}}, 5, std::make_unique<NamedHandler>("commit", &destroyed));
    // Same pattern and method as the "login" entry. Both must be listed, each at its own place, so
    // the store may neither merge nor replace them.
    store.Register(SimplePath{{"/session", 2}}, 0, std::make_unique<NamedHandler>("again", &destroyed));
    Recording recording;
    store.Visit(recording);
    EXPECT_EQ(recording.seen,
              (std::vector<std::string>{"regex ^(/v[0-9]+)?/archives/$ 0 0 list", "exact /session 2 0 login",
                                        "wildcard */commit 2 5 commit", "exact /session 2 0 again"}));
    // A visit only lends the handlers by reference; none may be destroyed while the store lives.
    EXPECT_EQ(destroyed, 0);
  }
  EXPECT_EQ(destroyed, 4);  // the store owned every handler
}

// For method 0 and "/data/x" just one of six entries qualifies. The regex and exact entries would
// fit the path but are of the wrong kind, "any" and "post" differ in the method byte (17 and 2),
// and "tree" fails on the pattern. Methods are compared for equality, so 17 gets no special
// treatment in this visitor.
TEST(SyncHandlerExecutionTest, MatchesOneWildcardRegistrationOfTheMethod) {
  HandlerStore store;
  store.Register(RegexPath{{"/data/.*", 0}}, 0, std::make_unique<NamedHandler>("regex"));
  store.Register(SimplePath{{"/data/x", 0}}, 0, std::make_unique<NamedHandler>("exact"));
  store.Register(WildcardPath{{"/data/*", 17}}, 0, std::make_unique<NamedHandler>("any"));
  store.Register(WildcardPath{{"/data/*", 2}}, 0, std::make_unique<NamedHandler>("post"));
  store.Register(WildcardPath{{"/data/*", 0}}, 0, std::make_unique<NamedHandler>("get"));
  store.Register(WildcardPath{{"/tree/*", 0}}, 0, std::make_unique<NamedHandler>("tree"));

  SyncHandlerExecution found(0, "/data/x", u"response.txt");
  store.Visit(found);
  // ASSERT rather than EXPECT, since the next line dereferences the pointer.
  ASSERT_NE(found.GetMatched(), nullptr);
  EXPECT_EQ(static_cast<NamedHandler*>(found.GetMatched())->name, "get");
  EXPECT_EQ(found.GetResponseFile(), u"response.txt");

  // A fresh visitor for each lookup: a match stays recorded in the visitor, so a used one would
  // carry it into the next visit.
  SyncHandlerExecution none(0, "/other", u"");
  store.Visit(none);
  EXPECT_EQ(none.GetMatched(), nullptr);

  store.Register(WildcardPath{{"*/x", 0}}, 0, std::make_unique<NamedHandler>("second"));
  SyncHandlerExecution twice(0, "/data/x", u"");
  try {
    store.Visit(twice);
    FAIL() << "a second match must fail";
  } catch (const Common::Error& error) {
    // Code and text are both compared exactly, so changing either in the visitor breaks this test.
    EXPECT_EQ(error.GetCode(), 1u);
    EXPECT_EQ(error.Describe(), u"Handler aldready matched.");
  }
}

}  // namespace
}  // namespace Http::Server
