#include "http/cookies.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "http/headers.h"

namespace Http {
namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

Entries ToEntries(const CookieMap& cookies) { return Entries(cookies.begin(), cookies.end()); }

TEST(CookiesTest, ParseKeepsEveryPartAndWholeValues) {
  const struct {
    const char* text;
    Entries entries;
  } cases[] = {
      {"a=b=c; d=e", {{"a", "b=c"}, {"d", "e"}}},
      {"token=abc==", {{"token", "abc=="}}},
      {" x", {{"x", ""}}},
      {"a=1;;b=2", {{"", ""}, {"a", "1"}, {"b", "2"}}},
      {"a= 1 ", {{"a", " 1 "}}},
      {"\tname\t=v", {{"name", "v"}}},
      {"a=3;a=1", {{"a", "3"}, {"a", "1"}}},
      {"", {{"", ""}}},
  };
  for (const auto& c : cases) EXPECT_EQ(ToEntries(ParseCookies(c.text)), c.entries) << c.text;
}

TEST(CookiesTest, HeadersNamedCookieInAnyCaseAreJoined) {
  StdMapHeaders headers;
  headers.Set("COOKIE", "b=2; a=3");
  headers.Set("Cookie", "a=1");
  headers.Set("Cookies", "x=9");
  headers.Set("Set-Cookie", "y=8");
  // Visited in name order: "COOKIE" before "Cookie".
  EXPECT_EQ(ToEntries(GetCookies(headers)), (Entries{{"a", "3"}, {"a", "1"}, {"b", "2"}}));

  StdMapHeaders none;
  none.Set("Cookie", "");
  EXPECT_TRUE(GetCookies(none).empty());
  EXPECT_TRUE(GetCookies(StdMapHeaders()).empty());
}

TEST(CookiesTest, Writing) {
  EXPECT_EQ(JoinCookies({{"b", "2"}, {"a", "x=y"}}), "a=x=y;b=2");
  EXPECT_EQ(JoinCookies({}), "");
  EXPECT_EQ(FormatSetCookie("qvj-session-id", "ID", false), "qvj-session-id=ID; Path=/; HttpOnly; SameSite=Strict");
  EXPECT_EQ(FormatSetCookie("backend-session-id", "user", true),
            "backend-session-id=user; Path=/; HttpOnly; SameSite=Strict; Secure");
}

TEST(CookiesTest, TheValuesAnAnswerSetsForOneCookie) {
  StdMapHeaders headers;
  headers.Set("set-cookie", " archive-access-token = T1 ; Path=/");
  headers.Set("Set-Cookie", "archive-access-token=T2");
  headers.Set("Cookie", "archive-access-token=T3");
  headers.Set("Set-Cookie2", "archive-access-token=T4");
  EXPECT_EQ(GetSetCookieValues(headers, "archive-access-token"), (std::vector<std::string>{"T2", "T1"}));
  EXPECT_TRUE(GetSetCookieValues(headers, "archive-access").empty());
  EXPECT_TRUE(GetSetCookieValues(StdMapHeaders(), "archive-access-token").empty());
}

TEST(CookiesTest, LogsShowCookieValuesAndCredentialsMasked) {
  const std::string id = "7C4A9E2B-1D3F-4A5B-8C6D-0E1F2A3B4C5D";
  const struct {
    const char* header;
    std::string value;
    std::string shown;
  } cases[] = {
      {"Cookie", "qvj-session-id=" + id, "qvj-session-id=7C4A***"},
      {"cookie", "a=1; qvj-session-id=" + id + ";; flag", "a=***; qvj-session-id=7C4A***;; flag"},
      {"Set-Cookie", "archive-access-token=" + id + "; Path=/; HttpOnly",
       "archive-access-token=7C4A***; Path=/; HttpOnly"},
      {"SET-COOKIE", "flag; Path=/", "flag; Path=/"},
      {"Authorization", "Bearer aGVhZA.cGF5bG9hZA.c2lnbmF0dXJl", "Bearer aGVhZA.cGF5bG9hZA.[Stripped]"},
      {"Content-Type", "qvj-session-id=" + id, "qvj-session-id=" + id},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskHeaderSecrets(c.header, c.value), c.shown) << c.header << ": " << c.value;
}

}  // namespace
}  // namespace Http
