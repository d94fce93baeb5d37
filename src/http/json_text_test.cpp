#include "http/json_text.h"

#include <gtest/gtest.h>
#include <json/value.h>
#include <json/writer.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "http/json_test_util.h"

namespace Http {
namespace {

using Testing::ParseJson;
using Testing::RandomValue;

// A long array, which a styled writer lays out differently from a short one.
std::string LongArray() {
  std::string text = "[";
  for (int i = 0; i < 40; ++i) text += (i ? ",\"" : "\"") + std::string(8, static_cast<char>('a' + i % 26)) + "\"";
  return text + "]";
}

// Each text as written, one after the other on one thread: what one write
// leaves behind never shows in the next.
TEST(WriteCompactJsonTest, WritesEachValueCompactlyWhateverWasWrittenBefore) {
  const struct Case {
    std::string json;
    std::string text;
  } cases[] = {
      {R"({"b": [1, 2, {"c": null}], "a": "x"})", "{\"a\":\"x\",\"b\":[1,2,{\"c\":null}]}\n"},
      {LongArray(), LongArray() + "\n"},
      {"[]", "[]\n"},
      {R"({"nested": [[[]], {}]})", "{\"nested\":[[[]],{}]}\n"},
      {"\"Zo\xC3\xAB\"", "\"Zo\xC3\xAB\"\n"},
      {R"("tab\there \"quoted\"")", "\"tab\\there \\\"quoted\\\"\"\n"},
      {"42", "42\n"},
      {R"({"b": 1, "a": [true, false]})", "{\"a\":[true,false],\"b\":1}\n"},
  };
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) EXPECT_EQ(WriteCompactJson(ParseJson(c.json)), c.text) << c.json;
  }
}

// The text JSON's own writer gives with the settings of the compact form:
// stored properties were written with it, so every byte must stay as it was.
std::string LibraryText(const Json::Value& value, bool bytes) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = bytes;
  return Json::writeString(builder, value) + "\n";
}

// Both forms, each next to the library's text.
void ExpectAsTheLibrary(const Json::Value& value, const std::string& trace) {
  EXPECT_EQ(WriteCompactJson(value), LibraryText(value, true)) << trace;
  EXPECT_EQ(WriteCompactEscapedJson(value), LibraryText(value, false)) << trace;
}

Json::Value Text(const std::string& bytes) { return Json::Value(bytes.data(), bytes.data() + bytes.size()); }

TEST(WriteCompactJsonTest, WritesEveryValueByteForByteAsTheLibraryDoes) {
  std::string controls;
  for (int c = 0; c < 0x20; ++c) controls += static_cast<char>(c);
  Json::Value keys(Json::objectValue);
  keys[controls + "\"\\"] = 1;
  keys[std::string("nul\0key", 7)] = Text(std::string("a\0b", 3));
  keys[""] = Json::Value(Json::objectValue);
  const std::vector<Json::Value> values = {
      Json::Value(),
      Json::Value(0.1),
      Json::Value(1.0),
      Json::Value(-0.0),
      Json::Value(1e300),
      Json::Value(5e-324),
      Json::Value(123456789.125),
      Json::Value(std::nan("")),
      Json::Value(std::numeric_limits<double>::infinity()),
      Json::Value(-std::numeric_limits<double>::infinity()),
      Json::Value(Json::Value::minLargestInt),
      Json::Value(Json::Value::maxLargestInt),
      Json::Value(Json::Value::maxLargestUInt),
      Json::Value(-1),
      Text(controls),
      Text("\x7F \xC3\xA9 \xF0\x9F\x98\x80 \xFF\xFE invalid \xC3"),
      Text(std::string("\xC3\xA9 and a \0 in one text", 18)),
      keys,
      Json::Value(Json::arrayValue),
      Testing::ParseJson(R"({"a": [[], {}, [null, true, false]], "b": {"c": {"d": [1.5, -2, "x"]}}})"),
  };
  for (const Json::Value& value : values) ExpectAsTheLibrary(value, LibraryText(value, true));
}

TEST(WriteCompactJsonTest, RandomDocumentsComeOutAsTheLibraryWritesThem) {
  // Texts of random bytes: valid and broken UTF-8 alike.
  std::mt19937 random(20261219);
  for (int i = 0; i < 3000; ++i) {
    ExpectAsTheLibrary(RandomValue(random, 0), std::to_string(i));
  }
}

// A parse that keeps comments puts them on values; the library writes them,
// and so does the compact form.
TEST(WriteCompactJsonTest, CommentsKeptByAParseAreWrittenAsTheLibraryWritesThem) {
  const Json::Value value = Testing::ParseJson("// before\n{\"a\": 1 /* after a */, \"b\": [2, // two\n 3]}");
  ASSERT_TRUE(value.hasComment(Json::commentBefore));
  ExpectAsTheLibrary(value, "with comments");
}

TEST(WriteCompactJsonTest, ThreadsWriteAtOnceWithoutMixingTheirTexts) {
  const Json::Value big = ParseJson(LongArray());
  const Json::Value small = ParseJson(R"({"k": [1, {"v": "w"}]})");
  const std::string bigText = LongArray() + "\n";
  const std::string smallText = "{\"k\":[1,{\"v\":\"w\"}]}\n";
  std::vector<int> wrong(8, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        const bool useBig = (i + t) % 2 == 0;
        if (WriteCompactJson(useBig ? big : small) != (useBig ? bigText : smallText)) ++wrong[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong, std::vector<int>(8, 0));
}

}  // namespace
}  // namespace Http
