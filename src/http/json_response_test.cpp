/*
 * Checks the JSON answers and the parsing of request bodies on request and response objects built
 * in memory. The answer tests make a response, then read back its whole body and its complete set
 * of headers, so that a surplus header fails as well as a missing one. The parsing tests wrap a
 * text in a request, as one piece or as several blocks, and check the verdict and the value.
 */
#include "http/json_response.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <cstring>

#include "http/method.h"

namespace Http {
namespace {

std::string BodyText(Response& response) {
  Body& body = *response.GetBody();
  const auto* data = reinterpret_cast<const char*>(body.GetData(UINT64_MAX));
  // A body that gives no data reads as an empty text, so the null pointer never reaches the
  // string.
  return data ? std::string(data, body.GetSize()) : std::string();
}

// Gathers the visited headers in a map, which makes comparisons independent of the order of the
// visits; of a name visited twice only the last value would stay.
class HeaderCollector final : public HeaderVisitor {
 public:
  void Visit(const std::string& name, const std::string& value) override { headers[name] = value; }
  std::map<std::string, std::string> headers;
};

std::map<std::string, std::string> AllHeaders(const Response& response) {
  HeaderCollector collector;
  response.GetHeaders().Visit(collector);
  return collector.headers;
}

TEST(JsonResponseTest, AnswersCompactJsonWithItsContentType) {
  Json::Value document(Json::objectValue);
  // The members go in out of order and with both "b" and "B": byte-wise, "B" (0x42) must come out
  // before "a" (0x61) and "b" (0x62).
  document["b"] = 1;
  document["a"] = Json::Value(Json::arrayValue);
  document["a"].append("x y");
  document["a"].append(Json::Value());
  document["B"] = true;
  document["n"] = std::string("caf\xE9");  // a text narrowed to 8 bits goes out byte for byte

  const struct {
    Json::Value value;
    const char* text;
  } cases[] = {
      {Json::Value(Json::objectValue), "{}\n"},
      {document, "{\"B\":true,\"a\":[\"x y\",null],\"b\":1,\"n\":\"caf\xE9\"}\n"},
      {Json::Value("q\"\n"), "\"q\\\"\\n\"\n"},
  };
  for (const auto& c : cases) {
    auto response = MakeJsonResponse(c.value);
    EXPECT_EQ(response->GetStatus(), 200);
    EXPECT_EQ(BodyText(*response), c.text);
    EXPECT_EQ(AllHeaders(*response), (std::map<std::string, std::string>{{"Content-Type", "application/json"}}));
  }
}

TEST(JsonResponseTest, GivenHeadersStayAndTheContentTypeIsReplaced) {
  auto response = MakeJsonResponseWithHeaders({{"Content-Type", "text/plain"}, {"Expires", "0"}}, Json::Value(5));
  EXPECT_EQ(AllHeaders(*response),
            (std::map<std::string, std::string>{{"Content-Type", "application/json"}, {"Expires", "0"}}));
  EXPECT_EQ(BodyText(*response), "5\n");
}

std::unique_ptr<Request> RequestWithBody(const std::string& text) {
  return std::make_unique<SimpleRequest>(kHttp11, 2, "/x", std::map<std::string, std::string>{},
                                         std::make_unique<StringBody>(text));
}

TEST(JsonResponseTest, ParsesAnyJsonValueAndRefusesWhatIsNotJson) {
  // The text with a zero byte is given its length, 7, because a string made from the bare literal
  // would end at that byte and test only the 5 bytes before it. In the rows that must fail, the
  // type is a filler.
  const struct {
    std::string body;
    bool parses;
    Json::ValueType type;
  } cases[] = {
      {"{\"a\":1}", true, Json::objectValue},
      {"// the device\n/* more */ {\"a\":1}", true, Json::objectValue},
      {"[1]", true, Json::arrayValue},
      {"null", true, Json::nullValue},
      {"\"text\"", true, Json::stringValue},
      {"17", true, Json::intValue},
      {"", false, Json::nullValue},
      {"   ", false, Json::nullValue},
      {"{\"a\":", false, Json::nullValue},
      {"{a:1}", false, Json::nullValue},
      {std::string("{\"a\":\0}", 7), false, Json::nullValue},
      {std::string(100000, '['), false, Json::nullValue},  // deeper than the reader goes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 40));
    auto request = RequestWithBody(c.body);
    Json::Value value;
    EXPECT_EQ(ParseJsonBody(*request, value), c.parses);
    // After a failed parse the value's type is not checked, as callers may not rely on it.
    if (c.parses) {
      EXPECT_EQ(value.type(), c.type);
    }
  }
}

TEST(JsonResponseTest, ParsesABodyMadeOfSeveralBlocks) {
  std::vector<DataBlock> blocks;
  // The cuts fall inside the member's name and before its value: three blocks of 4 bytes make the
  // 12 bytes of {"name":"v"}, and no block is a JSON document by itself.
  for (const std::string piece : {"{\"na", "me\":", "\"v\"}"}) {
    auto bytes = NewBytes(piece.size());
    std::memcpy(bytes.get(), piece.data(), piece.size());
    blocks.push_back({bytes, piece.size(), piece.size()});
  }
  SimpleRequest request(kHttp11, 2, "/x", {}, std::make_unique<BlockChainBody>(std::move(blocks)));
  Json::Value value;
  ASSERT_TRUE(ParseJsonBody(request, value));
  EXPECT_EQ(value["name"].asString(), "v");
}

}  // namespace
}  // namespace Http
