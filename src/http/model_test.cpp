/*
 * Tests the parts of the HTTP model without a server: splitting of URLs, header storage, requests
 * and responses with their bodies, and the name tables. Header contents are checked mostly through
 * a visitor that joins them into one string, so that order and repetition are compared along with
 * the values.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "http/method.h"
#include "http/request.h"

namespace Http {
namespace {

// One URL and the parts expected from it; an absent text part is "", an absent port 0.
struct UriCase {
  const char* url;
  const char* scheme;
  const char* host;
  int port;
  const char* path;
  const char* query;
};

// The first case shows the whole split: "http" before "://", then host "h", port 8080, path
// "/p/q", and everything after the "?" as the query, "#f" included.
TEST(SimpleUriTest, ParseSplitsUrlTexts) {
  const UriCase cases[] = {
      {"http://h:8080/p/q?a=1&b=2#f", "http", "h", 8080, "/p/q", "a=1&b=2#f"},
      {"/only/path?x", "", "", 0, "/only/path", "x"},
      {"/no/query", "", "", 0, "/no/query", ""},
      {"host:1234", "", "host", 1234, "", ""},
      {"host:1234/p", "", "host", 1234, "/p", ""},
      {"/p:8/q", "", "", 0, "/p:8/q", ""},        // ":" after the first "/" is part of the path
      {"/p#frag", "", "", 0, "/p#frag", ""},      // "#" without "?" stays in the path
      {"host:12ab/p", "", "host", 12, "/p", ""},  // leading digits, as strtol reads them
      {"host:abc/p", "", "host", 0, "/p", ""},
      {"https://h", "https", "h", 0, "", ""},
      {"", "", "", 0, "", ""},
      // A "?" before the end of the authority ends it; "://" after a "?" is
      // no scheme; a "/" inside the query starts no path.
      {"h:80?q=/x", "", "h", 80, "", "q=/x"},
      {"/p?u=http://x/y", "", "", 0, "/p", "u=http://x/y"},
  };
  for (const auto& c : cases) {
    SimpleUri uri;
    SimpleUri::Parse(c.url, uri);
    EXPECT_EQ(uri.GetScheme(), c.scheme) << c.url;
    EXPECT_EQ(uri.GetAuthority().Host, c.host) << c.url;
    EXPECT_EQ(uri.GetAuthority().Port, c.port) << c.url;
    EXPECT_EQ(uri.GetPath().Path, c.path) << c.url;
    EXPECT_EQ(uri.GetQuery(), c.query) << c.url;
    // Expected empty for every case, since a "#" stays in the query or the path.
    EXPECT_EQ(uri.GetFragment(), "") << c.url;
  }
}

TEST(SimpleUriTest, AccessorsCopyAndAddQueryJoins) {
  SimpleUri uri;
  uri.AddQuery("a=1");
  EXPECT_EQ(uri.GetQuery(), "a=1");
  uri.AddQuery("b=2");
  EXPECT_EQ(uri.GetQuery(), "a=1&b=2");
  // An empty addition is still joined, so it leaves a trailing "&".
  uri.AddQuery("");
  EXPECT_EQ(uri.GetQuery(), "a=1&b=2&");

  uri.SetAuthority({"user", "pw", "host", 9});
  uri.SetPath({"/p", "d", "f", "e", "x"});
  const UriPath path = uri.GetPath();
  // Each part has its own text, so the joined string shows both a lost part and two swapped ones.
  EXPECT_EQ(path.Path + path.Directory + path.File + path.Extension + path.Parameters, "/pdfex");
  EXPECT_EQ(uri.GetAuthority().UserInfo + uri.GetAuthority().Password + uri.GetAuthority().Host, "userpwhost");

  // The query fields keep nothing.
  std::string value = "unchanged";
  EXPECT_FALSE(uri.GetQueryFields().Add("a", "1"));
  uri.GetQueryFields().Set("a", "1");
  // A failed lookup must leave the caller's string alone, which the preset value reveals.
  EXPECT_FALSE(uri.GetQueryFields().TryGet("a", value));
  EXPECT_EQ(value, "unchanged");
}

// Flattens the visited headers to "name=value;" in the order of the visits.
class Collect final : public HeaderVisitor {
 public:
  void Visit(const std::string& name, const std::string& value) override { text += name + "=" + value + ";"; }
  std::string text;
};

TEST(StdMapHeadersTest, OneCaseSensitiveValuePerName) {
  StdMapHeaders headers;
  headers.Set("X-B", "1");
  // Add refuses a name already present and keeps the old value, "1"; Set below overwrites it.
  EXPECT_FALSE(headers.Add("X-B", "2"));
  std::string value;
  ASSERT_TRUE(headers.TryGet("X-B", value));
  EXPECT_EQ(value, "1");
  headers.Set("X-B", "3");
  EXPECT_TRUE(headers.TryGet("X-B", value));
  EXPECT_EQ(value, "3");
  value = "kept";
  EXPECT_FALSE(headers.TryGet("x-b", value));
  EXPECT_EQ(value, "kept");
  // "A" and "a" are two names, so both additions succeed.
  EXPECT_TRUE(headers.Add("A", "0"));
  EXPECT_TRUE(headers.Add("a", "lower"));

  Collect collect;
  headers.Visit(collect);
  // Names come in byte order, not in order of insertion: "A" (0x41), "X" (0x58), "a" (0x61).
  EXPECT_EQ(collect.text, "A=0;X-B=3;a=lower;");

  // Copying through the visitor side.
  StdMapHeaders copy;
  // The copy is itself a visitor: it stores each name and value handed to it.
  headers.Visit(static_cast<HeaderVisitor&>(copy));
  Collect again;
  copy.Visit(again);
  EXPECT_EQ(again.text, collect.text);
}

TEST(StdMapHeadersTest, AppendedValuesAreSeparateHeadersUntilSetReplacesThemAll) {
  StdMapHeaders headers;
  headers.Append("Set-Cookie", "a=1");
  headers.Append("Set-Cookie", "b=2");
  // Repeats the first value on purpose: appended duplicates are kept, not merged.
  headers.Append("Set-Cookie", "a=1");
  headers.Set("Content-Type", "text/plain");
  EXPECT_FALSE(headers.Add("Set-Cookie", "c=3"));
  std::string value;
  ASSERT_TRUE(headers.TryGet("Set-Cookie", value));
  // With several values under one name, the lookup gives the one appended first.
  EXPECT_EQ(value, "a=1");

  Collect collect;
  headers.Visit(collect);
  // Content-Type was set last but sorts first; the cookies keep the order in which they were
  // appended.
  EXPECT_EQ(collect.text, "Content-Type=text/plain;Set-Cookie=a=1;Set-Cookie=b=2;Set-Cookie=a=1;");

  headers.Set("Set-Cookie", "d=4");
  Collect replaced;
  headers.Visit(replaced);
  EXPECT_EQ(replaced.text, "Content-Type=text/plain;Set-Cookie=d=4;");
}

TEST(RequestTest, SimpleRequestAndResponseHoldTheirParts) {
  SimpleRequest request(kHttp11, kMethodPut, "http://h:81/a?b", {{"Host", "h"}}, nullptr);
  EXPECT_EQ(request.GetContext(), nullptr);
  EXPECT_EQ(request.GetPeer(), "");
  EXPECT_EQ(request.GetMethod(), kMethodPut);
  EXPECT_EQ(request.GetUri().GetPath().Path, "/a");
  std::string host;
  EXPECT_TRUE(request.GetHeaders().TryGet("Host", host));
  // A null last argument still leaves the request with a body, of size 0, so readers need no null
  // check.
  ASSERT_NE(request.GetBody(), nullptr);
  EXPECT_EQ(request.GetBody()->GetSize(), 0u);

  SimpleResponse response(204);
  EXPECT_EQ(response.GetStatus(), 204);
  ASSERT_NE(response.GetBody(), nullptr);

  // SetBody: null gives an empty body of known size 0; the same body stays.
  response.SetBody(std::make_unique<StringBody>("abc"));
  EXPECT_EQ(response.GetBody()->GetSize(), 3u);
  // Wraps the very pointer the response already owns. SetBody has to recognise it and keep a
  // single owner; otherwise the body would be deleted while still in use, or twice.
  response.SetBody(std::unique_ptr<Body>(response.GetBody()));
  EXPECT_EQ(response.GetBody()->GetSize(), 3u);
  response.SetBody(nullptr);
  EXPECT_TRUE(response.GetBody()->IsSizeKnown());
  EXPECT_EQ(response.GetBody()->GetSize(), 0u);
  EXPECT_EQ(response.GetBody()->GetData(1), nullptr);
}

TEST(MethodTest, NamesOfMethodAndVersionBytes) {
  const char* const names[] = {"GET",     "HEAD",     "POST",      "PUT",  "DELETE", "MKCOL", "COPY",    "MOVE",
                               "OPTIONS", "PROPFIND", "PROPPATCH", "LOCK", "UNLOCK", "TRACE", "CONNECT", "PATCH"};
  for (unsigned m = 0; m < 16; ++m) EXPECT_STREQ(MethodName(static_cast<std::uint8_t>(m)), names[m]);
  // 16 is the first byte past the names, 17 is kMethodAny, and 255 is the largest byte.
  for (unsigned m : {16u, 17u, 18u, 255u}) EXPECT_STREQ(MethodName(static_cast<std::uint8_t>(m)), "UNKNOWN");
  EXPECT_STREQ(VersionName(1), "1.0");
  EXPECT_STREQ(VersionName(2), "1.1");
  EXPECT_STREQ(VersionName(0), "INVALID");
  EXPECT_STREQ(VersionName(3), "INVALID");
}

TEST(ItemIdTest, ForbiddenCharacters) {
  // The length counts characters, not escapes: the quote and the backslash are one each, and the
  // space is included.
  EXPECT_EQ(std::strlen(ItemIdForbiddenCharacters), 23u);
  EXPECT_STREQ(ItemIdForbiddenCharacters, "/{}= <>!?&#:;\"'~+[]|`^\\");
}

}  // namespace
}  // namespace Http
