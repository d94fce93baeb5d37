#include "http/json_text.h"

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>

#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "http/json_test_util.h"

namespace Http {
namespace {

using Testing::ParseJson;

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

// Documents of every shape, made at random from a fixed seed.
Json::Value RandomValue(std::mt19937& random, int depth) {
  const int kind = static_cast<int>(random() % (depth > 3 ? 6 : 8));
  switch (kind) {
    case 0: return Json::Value();
    case 1: return Json::Value(random() % 2 == 0);
    case 2: return Json::Value(static_cast<Json::Int64>(random()) - (Json::Int64{1} << 31));
    case 3: return Json::Value(static_cast<Json::UInt64>(random()) << 32 | random());
    case 4: return Json::Value(std::ldexp(static_cast<double>(random()), static_cast<int>(random() % 80) - 60));
    case 5: {
      std::string text;
      for (std::uint32_t n = random() % 12; n > 0; --n) text += static_cast<char>(random() % 256);
      return Text(text);
    }
    case 6: {
      Json::Value array(Json::arrayValue);
      for (std::uint32_t n = random() % 5; n > 0; --n) array.append(RandomValue(random, depth + 1));
      return array;
    }
    default: {
      Json::Value object(Json::objectValue);
      for (std::uint32_t n = random() % 5; n > 0; --n) {
        object[std::string(1 + random() % 3, static_cast<char>(random() % 128))] = RandomValue(random, depth + 1);
      }
      return object;
    }
  }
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

// The thread's reader reads as a fresh reader of the library with its
// default settings, also after a parse that failed or threw: the same
// verdict, the same value and the same comments.
TEST(ParseJsonTest, ReadsAsAFreshLibraryReaderEveryTime) {
  const std::string deep = std::string(1200, '[') + std::string(1200, ']');
  const std::vector<std::string> texts = {
      R"({"b":1,"a":[true,null,-0.5,"x\u00e9"]})",
      "// a comment\n{\"k\": /* kept */ 1}",
      "17",
      R"("text")",
      "{} trailing",
      R"({"a":1,"a":2})",
      "",
      "{",
      "[1,]",
      R"({"a":"\ud800"})",
      deep,
      R"({"after":"the deep one"})",
      "{\"nul\":\"a\\u0000b\"}",
      "[1e400, 18446744073709551616]",
  };
  Json::StreamWriterBuilder styled;  // writes comments too
  for (int round = 0; round < 2; ++round) {
    for (const std::string& text : texts) {
      SCOPED_TRACE(text.substr(0, 60));
      Json::Value want;
      bool wantParsed = false;
      try {
        const std::unique_ptr<Json::CharReader> fresh(Json::CharReaderBuilder().newCharReader());
        wantParsed = fresh->parse(text.data(), text.data() + text.size(), &want, nullptr);
      } catch (const std::exception&) {
        wantParsed = false;
      }
      Json::Value got;
      EXPECT_EQ(Http::ParseJson(text, got), wantParsed);
      if (!wantParsed) continue;
      EXPECT_EQ(got, want);
      EXPECT_EQ(Json::writeString(styled, got), Json::writeString(styled, want));
    }
  }
  Json::Value value;
  EXPECT_FALSE(Http::ParseJson(deep, value));
  EXPECT_TRUE(Http::ParseJson("[1]", value));
  EXPECT_EQ(value, ParseJson("[1]"));
}

}  // namespace
}  // namespace Http
