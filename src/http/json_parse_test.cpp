#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>

#include <exception>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "http/json_test_util.h"
#include "http/json_text.h"

namespace Http {
namespace {

// What a fresh reader of the library with its default settings makes of a
// text: its verdict and its value, written with the styled writer, which also
// writes comments and tells integers, unsigned integers and reals apart only
// by their text (the value's type is compared as well).
struct Reading {
  bool parsed = false;
  Json::Value value;
};

Reading ReadWithLibrary(const std::string& text) {
  Reading reading;
  try {
    const std::unique_ptr<Json::CharReader> fresh(Json::CharReaderBuilder().newCharReader());
    reading.parsed = fresh->parse(text.data(), text.data() + text.size(), &reading.value, nullptr);
  } catch (const std::exception&) {
    reading.parsed = false;
  }
  return reading;
}

std::string Styled(const Json::Value& value) { return Json::writeString(Json::StreamWriterBuilder(), value); }

// ParseJson reads `text` as the library's fresh reader does.
void ExpectAsTheLibrary(const std::string& text) {
  SCOPED_TRACE(testing::PrintToString(text.substr(0, 80)));
  const Reading want = ReadWithLibrary(text);
  Json::Value got;
  ASSERT_EQ(ParseJson(text, got), want.parsed);
  EXPECT_EQ(got.type(), want.value.type());
  EXPECT_EQ(got, want.value);
  EXPECT_EQ(Styled(got), Styled(want.value));
}

// Documents in every form the strict reader takes and every one it leaves
// to the library, twice over: the thread's library reader keeps nothing from
// a parse that failed or threw.
TEST(ParseJsonTest, ReadsEveryTextAsAFreshLibraryReaderDoes) {
  const std::string deep = std::string(1200, '[') + std::string(1200, ']');
  const std::vector<std::string> texts = {
      // Taken by the strict reader.
      R"({"b":1,"a":[true,null,false,"x"],"c":{}, "d":[]})",
      " \t\r\n{ \"k\" : [ 1 , -2 , 0 , -0 ] }\n",
      R"("escapes \" \\ \/ \b \f \n \r \t \u0041 \u00e9 \u20ac \u0000 end")",
      R"({"\u006b\u0065y":"value","":"empty key"})",
      "9223372036854775807",
      "-9223372036854775808",
      "9223372036854775808",
      "18446744073709551615",
      std::string("\"bytes \xC3\xA9 \xFF\xFE broken\""),
      std::string(64, '[') + std::string(64, ']'),
      // Left to the library.
      "18446744073709551616",
      "-9223372036854775809",
      "[1.5, -0.0, 1e3, 2E-2, 1e400]",
      "[01, -01, 00]",
      "// a comment\n{\"k\": /* kept */ 1} // after",
      R"({"a":"\ud83d\ude00","b":"\ud800","c":"\udc00x"})",
      "{\"control\":\"a\tb\"}",
      "[1,]",
      "{\"a\":1,}",
      "[1,,2]",
      R"({"a":1,"a":{"b":2}})",
      "{} trailing",
      "\xEF\xBB\xBF{\"bom\":1}",
      "",
      "   ",
      "{",
      "[\"open",
      "\"bad \\x escape\"",
      "\"short \\u12\"",
      "-",
      "tru",
      "nulll",
      "{\"a\" 1}",
      "{1:2}",
      "'single'",
      deep,
      std::string(65, '[') + std::string(65, ']'),
      R"({"after":"the deep ones"})",
  };
  for (int round = 0; round < 2; ++round) {
    for (const std::string& text : texts) ExpectAsTheLibrary(text);
  }
}

// Random documents as the server writes them (compact, escaped) and as the
// library writes them (with blanks and line breaks), whole and with a byte
// changed, dropped or added: every text is read as the library reads it.
TEST(ParseJsonTest, ReadsRandomAndDamagedDocumentsAsTheLibraryDoes) {
  std::mt19937 random(20261220);
  const std::string kBytes = "{}[]\",:\\/ 0123456789-.eEtrufalsn\x01\x80\xC3";
  for (int i = 0; i < 2000; ++i) {
    const Json::Value value = Testing::RandomValue(random, 0);
    for (const std::string& text : {WriteCompactJson(value), WriteCompactEscapedJson(value), Styled(value)}) {
      ExpectAsTheLibrary(text);
      if (text.empty()) continue;
      std::string damaged = text;
      const std::size_t at = random() % damaged.size();
      switch (random() % 3) {
        case 0: damaged[at] = kBytes[random() % kBytes.size()]; break;
        case 1: damaged.erase(at, 1); break;
        default: damaged.insert(at, 1, kBytes[random() % kBytes.size()]); break;
      }
      ExpectAsTheLibrary(damaged);
    }
  }
}

// A contact as the phone posts it, read many times over on one thread.
TEST(ParseJsonTest, ReadsTheSameDocumentAgainAndAgain) {
  const std::string contact =
      R"({"displayName": "Greta Sato", "emails": [{"address": "greta.sato0@example.com", "type": "home"}],)"
      R"( "familyName": "Sato", "givenName": "Greta", "id": "c00000", "organization": "Initech",)"
      R"( "phones": [{"number": "+49 105 4343902", "type": "mobile"}], "vcard": {"size": 141}})";
  const Reading want = ReadWithLibrary(contact);
  ASSERT_TRUE(want.parsed);
  for (int i = 0; i < 100; ++i) {
    Json::Value got;
    ASSERT_TRUE(ParseJson(contact, got));
    ASSERT_EQ(got, want.value);
  }
}

}  // namespace
}  // namespace Http
