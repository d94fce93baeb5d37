// For tests: JSON text parsed into a value, the test failing (with the text
// and the parser's errors) when the text is no JSON; documents made at random.
#pragma once

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <string>

namespace Http::Testing {

inline Json::Value ParseJson(const std::string& text) {
  Json::Value value;
  std::string errors;
  const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << text << ": " << errors;
  return value;
}

// Documents of every shape, made at random: nulls, booleans, signed and
// unsigned integers, reals, texts of random bytes (valid and broken UTF-8,
// NULs), arrays and objects, at most a few levels deep.
inline Json::Value RandomValue(std::mt19937& random, int depth) {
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
      return Json::Value(text.data(), text.data() + text.size());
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

}  // namespace Http::Testing
