/*
 * Pins down the results of the request helpers, mostly with tables of inputs and expected values
 * run through one loop. The weight lies on the edges: empty texts, embedded zeros, numbers just
 * past a limit and inputs that must throw. Most loops print the input on failure, so a broken
 * table row can be found by its text.
 */
#include "http/request_utils.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include "common/date_time.h"
#include "common/error.h"
#include "http/escape_item_id.h"
#include "net/jwt.h"

namespace Http {
namespace {

TEST(RequestUtilsTest, ApiVersionOfPaths) {
  // The prefix is case-sensitive and needs its slash, so "/V1/x" and "v1/x" fall back to 2.
  // "/version/x" does start with "/v" but has no digit after it, hence 0, and "/v2x/" is read up
  // to the "x".
  const struct {
    const char* path;
    int version;
  } cases[] = {
      {"/archives/", 2},     {"/v1/archives/", 1},
      {"/v/archives/", 0},   {"/v12", 12},
      {"/v3/x", 3},          {"", 2},
      {"/version/x", 0},     {"/v99999999999/x", 2147483647},
      {"v1/x", 2},           {"/V1/x", 2},
      {"/v2x/archives/", 2},
  };
  for (const auto& c : cases) EXPECT_EQ(GetApiVersion(c.path), c.version) << c.path;
}

TEST(RequestUtilsTest, SliceNumbersAreDecimalUpTo32Bits) {
  // The big numbers would turn into valid slices if they wrapped: 4294967297 is 1 in 32 bits, and
  // 18446744073709551619 is 3 in 64 bits. The sign and blank cases matter because strtoll alone
  // would accept "+3" and " 3" as 3, and would read "10h" as 10.
  const struct {
    const char* id;
    std::int64_t number;
  } cases[] = {
      {"A1.3", 3},
      {"A1", -1},
      {"A1.", 0},
      {"a.b.7", 7},
      {"A1.007", 7},
      {"A1.4294967295", 4294967295ll},
      // Never another slice's number: these read as 0, which no slice has.
      {"A1.4294967297", 0},
      {"A1.18446744073709551619", 0},
      {"A1.10h", 0},
      {"A1.0x10", 0},
      {"A1.-3", 0},
      {"A1.+3", 0},
      {"A1. 3", 0},
      {"A1.3 ", 0},
      {"A1.0", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseSliceNumber(c.id), c.number) << c.id;
}

TEST(RequestUtilsTest, TextHelpers) {
  EXPECT_EQ(GetBaseName("A1.3"), "A1");
  EXPECT_EQ(GetBaseName("x/y/c.txt"), "c");
  EXPECT_EQ(GetBaseName("x/y/c"), "c");
  EXPECT_EQ(GetBaseName("plain"), "plain");

  // An empty text is one empty piece, not an empty list, and a separator at the end adds an empty
  // piece after it.
  const struct {
    const char* text;
    std::vector<std::string> pieces;
  } splits[] = {
      {"a,,b", {"a", "", "b"}}, {"", {""}}, {",", {"", ""}}, {"abc", {"abc"}}, {"a,b,", {"a", "b", ""}},
  };
  for (const auto& c : splits) EXPECT_EQ(SplitString(c.text, ','), c.pieces) << c.text;

  // Of two final slashes one stays, since a call removes a single character.
  std::string path = "/a/b//";
  RemoveTrailingSlash(path);
  EXPECT_EQ(path, "/a/b/");
  path = "/a";
  RemoveTrailingSlash(path);
  EXPECT_EQ(path, "/a");
}

TEST(RequestUtilsTest, PercentEncoding) {
  // A "%" in the input is encoded as well, so encoding a text twice changes it twice. The last row
  // passes its length because a plain literal would end at the zero.
  const struct {
    std::string text;
    bool encodeReserved;
    const char* encoded;
  } cases[] = {
      {"a b/c", false, "a%20b/c"},
      {"a b/c", true, "a%20b%2Fc"},
      {"AZaz09-._~", true, "AZaz09-._~"},
      {"/$,'():=", false, "/$,'():="},
      {"/$,'():=", true, "%2F%24%2C%27%28%29%3A%3D"},
      {"?&#%+\xff", false, "%3F%26%23%25%2B%FF"},
      {std::string("a\0b", 3), false, "a%00b"},
  };
  for (const auto& c : cases) EXPECT_EQ(PercentEncode(c.text, c.encodeReserved), c.encoded) << c.text;
}

TEST(RequestUtilsTest, SecretsInTraceForms) {
  EXPECT_EQ(StripTokenSignature("h.p.s"), "h.p.[Stripped]");
  // An empty signature gives the same form as a real one.
  EXPECT_EQ(StripTokenSignature("h.p."), "h.p.[Stripped]");
  EXPECT_EQ(StripTokenSignature("no-dots"), "");
  EXPECT_EQ(StripTokenSignature(""), "");

  const std::string id = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
  // Four characters of the 36-character id remain visible, but none of the 8-character text below;
  // an empty text stays empty and gets no stars.
  EXPECT_EQ(MaskSecret(id), "6F96***");
  EXPECT_EQ(MaskSecret("short-id"), "***");
  EXPECT_EQ(MaskSecret(""), "");
}

TEST(RequestUtilsTest, AccountTypes) {
  EXPECT_EQ(GetAccountType("enterprise"), 2);
  EXPECT_EQ(GetAccountType("business"), 2);
  EXPECT_EQ(GetAccountType("consumer"), 1);
  // Near misses that a comparison ignoring case or blanks would accept, besides an empty and an
  // unknown word.
  for (const char* text : {"Business", "", "consumer ", "admin"}) {
    try {
      (void)GetAccountType(text);
      // Reached only when the call did not throw, which would otherwise pass unnoticed.
      ADD_FAILURE() << text;
    } catch (const Common::Error& error) {
      EXPECT_EQ(error.GetCode(), kErrorWrongAccountType);
      EXPECT_EQ(error.Describe(), u"Wrong account type.");
    }
  }

  Network::JWT::Token token;
  // A token with no scopes has no default account type; it throws like an unknown word.
  EXPECT_THROW((void)GetAccountType(token), Common::Error);
  token.scope = {u"other", u"consumer"};
  EXPECT_EQ(GetAccountType(token), 1);
  // "consumer" is still in the scope, so the change from 1 to 2 shows that "enterprise" wins.
  token.scope.insert(u"enterprise");
  EXPECT_EQ(GetAccountType(token), 2);
}

TEST(RequestUtilsTest, CaseAndWidening) {
  EXPECT_EQ(ToLower(u"John.DOE@Example.COM"), u"john.doe@example.com");
  // The mapping covers letters beyond ASCII too.
  EXPECT_EQ(ToLower(u"\u00C4RGER"), u"\u00E4rger");
}

// Archive ids and names are UTF-8: they widen to the same text and narrow back
// to the same bytes.
TEST(RequestUtilsTest, IdsAndNamesRoundTripAsUtf8) {
  // The rows cover UTF-8 sequences of one to four bytes. The four-byte one becomes two UTF-16
  // units, D83C and DF4E, and must be joined again on the way back; the last row carries a zero
  // through both directions.
  const struct {
    std::string utf8;
    std::u16string wide;
  } cases[] = {
      {"A1.3", u"A1.3"},
      {"\xC3\xA4pfel", u"\u00E4pfel"},
      {"\xE6\x97\xA5\xE6\x9C\xAC", u"\u65E5\u672C"},
      {"\xF0\x9F\x8D\x8E", u"\U0001F34E"},
      {"Mixed CASE \xC3\x84", u"Mixed CASE \u00C4"},
      {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.utf8);
    EXPECT_EQ(IdToWide(c.utf8), c.wide);
    EXPECT_EQ(NameToWide(c.utf8), c.wide);
    EXPECT_EQ(WideToAscii(c.wide), c.utf8);
  }
  // Bytes that are not UTF-8 are not taken for Latin-1.
  EXPECT_EQ(IdToWide("caf\xE9"), u"caf\uFFFD");
}

TEST(RequestUtilsTest, EscapedItemIdOfObjects) {
  Json::Value object(Json::objectValue);
  object["id"] = "a b";
  EXPECT_EQ(GetEscapedItemId(object), EscapeItemId("a b"));
  object["id"] = "IMG_0001.JPG";
  EXPECT_EQ(GetEscapedItemId(object), "IMG_0001.JPG");
  // A number is accepted and escaped as its decimal text.
  object["id"] = 42;
  EXPECT_EQ(GetEscapedItemId(object), "42");
  // A missing "id" is no error but reads as an empty text.
  EXPECT_EQ(GetEscapedItemId(Json::Value(Json::objectValue)), "");

  object["id"] = Json::Value(Json::arrayValue);
  // The first value is an object whose "id" is an array, the other two are no objects at all, so
  // both type checks are reached.
  for (const Json::Value& bad : {object, Json::Value("text"), Json::Value(Json::arrayValue)}) {
    try {
      (void)GetEscapedItemId(bad);
      ADD_FAILURE() << bad.toStyledString();
    } catch (const Common::Error& error) {
      EXPECT_EQ(error.GetCode(), 0x2A00016u);
    }
  }
}

TEST(RequestUtilsTest, Guids) {
  const Common::Guid a = HashToGuid("user@example.com");
  EXPECT_EQ(a, HashToGuid("user@example.com"));
  EXPECT_NE(a, HashToGuid("user@example.con"));
  // The digest's bytes must arrive in the GUID unchanged, in the same order.
  const std::array<std::uint8_t, 16> digest = DigestText("user@example.com");
  EXPECT_EQ(a.bytes, digest);

  const std::string first = GenerateGuidString();
  EXPECT_EQ(first.size(), 36u);
  EXPECT_TRUE(Common::IsGuidString(first.c_str()));
  // Two calls in a row must differ, unlike HashToGuid with equal input.
  EXPECT_NE(first, GenerateGuidString());
  EXPECT_EQ(GetDefaultPasswordId(), "F7155179-15BE-357D-7DC3-8589B08CF1D7");
}

TEST(RequestUtilsTest, IsoTimes) {
  // 89 milliseconds must be padded to three digits; ".89" would mean 890.
  EXPECT_EQ(FormatIsoTime(Common::DateTime(Common::DateTime::kUtc, 2021, 3, 4, 5, 6, 7, 89)),
            "2021-03-04T05:06:07.089Z");
  EXPECT_EQ(FormatIsoTimeFromSeconds(0), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(FormatIsoTimeFromSeconds(1600000000), "2020-09-13T12:26:40.000Z");
}

}  // namespace
}  // namespace Http
