/*
 * Checks the two rules that place an upload inside a binary: the size its object declares, read
 * from the object's JSON, and the range a request body fills, worked out from the query, the
 * body's length and that size. Each test is a table of rows run through one function, with nothing
 * written to an archive. The second table supplies the declared size directly, so a fault in
 * reading it from JSON cannot disturb the range rows.
 */
#include "mobile/binary_pieces.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include <optional>
#include <string>

#include "mobile/binary_download.h"
#include "mobile/data_test_util.h"

namespace ArchiveServer::Handlers {
namespace {

using Testing::MakeRequest;

// Must match the text thrown in binary_pieces.cpp word for word. Several refusals share it, so the
// trace's row name, not the message, tells which rule was hit.
constexpr const char* kBeyond = "The given 'size/offset' range is bigger than binary size";

Json::Value Parse(const char* text) {
  Json::Value value;
  EXPECT_TRUE(Json::Reader().parse(text, value)) << text;
  return value;
}

// The key loses its last part and the rest is walked member by member: "attachment/content/body"
// goes through "attachment" to "content" and reads 7. A key without a slash names no member, so
// "content" finds nothing even beside a top-level "size".
TEST(BinaryPiecesTest, TheDeclaredSizeIsTheSizeOfTheMemberHoldingTheLink) {
  const struct {
    const char* properties;
    const char* key;
    std::optional<std::uint64_t> size;
  } cases[] = {
      {R"({"content": {"size": 1000}})", "content/body", 1000},
      {R"({"vcard": {"size": 0}})", "vcard/body", 0},
      {R"({"attachment": {"content": {"size": 7}}})", "attachment/content/body", 7},
      {R"({"content": {"size": 18446744073709551615}})", "content/body", 18446744073709551615u},
      {R"({"vcard": {}})", "vcard/body", std::nullopt},
      {R"({})", "content/body", std::nullopt},
      {R"({"content": {"size": -1}})", "content/body", std::nullopt},
      {R"({"content": {"size": "1000"}})", "content/body", std::nullopt},
      {R"({"content": {"size": 10.5}})", "content/body", std::nullopt},
      {R"({"content": 1000})", "content/body", std::nullopt},
      {R"({"size": 1000})", "content", std::nullopt},
      {R"([1])", "content/body", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.properties) + " " + c.key);
    // Compares optionals, so a declared 0 and no declaration stay different results: the first
    // allows only an empty binary, the second sets no limit.
    EXPECT_EQ(GetDeclaredBinarySize(Parse(c.properties), c.key), c.size);
  }
}

TEST(BinaryPiecesTest, APieceStaysInsideTheDeclaredSizeAndIsAsLongAsItSays) {
  // The largest 64-bit value. A piece at kMax - 1 of length 1 ends exactly at kMax and fits; one
  // at kMax of length 1 would wrap to 0, so it is refused even with nothing declared.
  constexpr std::uint64_t kMax = ~std::uint64_t{0};
  const struct {
    const char* name;
    const char* query;
    std::uint64_t body;
    std::optional<std::uint64_t> declared;
    std::optional<StreamRange> piece;  // none: refused
  } cases[] = {
      {"whole body", "", 100, 100, StreamRange{0, 100}},
      {"whole body shorter than declared", "", 40, 100, StreamRange{0, 40}},
      {"whole body longer than declared", "", 101, 100, std::nullopt},
      {"whole body, nothing declared", "", 5000, std::nullopt, StreamRange{0, 5000}},
      {"empty body", "", 0, 0, StreamRange{0, 0}},
      {"a piece", "?offset=10&size=20", 20, 100, StreamRange{10, 20}},
      {"the last piece", "?offset=80&size=20", 20, 100, StreamRange{80, 20}},
      {"a piece past the end", "?offset=81&size=20", 20, 100, std::nullopt},
      {"body longer than size", "?offset=0&size=50", 100, 1000, std::nullopt},
      {"body shorter than size", "?offset=0&size=200", 100, 1000, std::nullopt},
      {"offset at the top", "?offset=9223372036854775807&size=100", 100, 1000, std::nullopt},
      {"offset and size overflow", "?offset=18446744073709551615&size=1", 1, std::nullopt, std::nullopt},
      {"size all ones", "?offset=0&size=18446744073709551615", 10, std::nullopt, std::nullopt},
      {"far offset, nothing declared", "?offset=4294967296&size=3", 3, std::nullopt, StreamRange{4294967296, 3}},
      {"offset alone", "?offset=90", 10, 100, StreamRange{90, 10}},
      {"offset alone past the end", "?offset=91", 10, 100, std::nullopt},
      {"size alone", "?size=10", 10, 100, StreamRange{0, 10}},
      {"empty piece at the end", "?offset=100&size=0", 0, 100, StreamRange{100, 0}},
      {"empty piece past the end", "?offset=101&size=0", 0, 100, std::nullopt},
      {"declared 0", "?offset=0&size=1", 1, 0, std::nullopt},
      {"declared at the top", "?offset=18446744073709551614&size=1", 1, kMax, StreamRange{kMax - 1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = MakeRequest(std::string("/backups/a/data/x/") + c.query);
    try {
      const StreamRange piece = GetPieceRange(request->GetUri().GetQueryFields(), c.body, c.declared);
      // Fatal, because the next line dereferences the optional; a failure here also ends the
      // remaining rows.
      ASSERT_TRUE(c.piece.has_value()) << piece.offset << " " << piece.length;
      EXPECT_EQ(piece, *c.piece);
    } catch (const Common::Error& error) {
      ASSERT_FALSE(c.piece.has_value()) << Common::ConvertToUtf8(error.Describe());
      // Malformed query values raise Common::Error too, so catching one is not enough: the code
      // shows that the range rule refused the row.
      EXPECT_EQ(error.GetCode(), kErrorRangeBeyondBinary);
      EXPECT_EQ(Common::ConvertToUtf8(error.Describe()), kBeyond);
    }
  }
}

}  // namespace
}  // namespace ArchiveServer::Handlers
