#include "http/json_text.h"

#include <gtest/gtest.h>
#include <json/value.h>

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
