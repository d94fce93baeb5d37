/*
 * Checks the chunk functions from both sides: query values that become a range, entry members that
 * become a link, and a stored binary that becomes a list of linked entries. The first two tests
 * are tables in which a case names either its result or its error text, and the calls run inside a
 * try block to tell the two apart. The list tests need a real backup, which the DataTest base
 * writes and reads.
 */
#include "mobile/chunks.h"

#include <gtest/gtest.h>

#include <optional>

#include "mobile/data_test_util.h"

namespace ArchiveServer::Handlers {
namespace {

using Http::Hypermedia::Link;
using Http::Hypermedia::Resource;
using Testing::JsonResource;
using Testing::MakeRequest;

// The length a range has when the query gives no size: all 64 bits set.
constexpr std::uint64_t kToTheEnd = ~std::uint64_t{0};

TEST(ByteRangesFromRequestTest, OffsetAndSizeBecomeOneRange) {
  // A range none of the queries produces, so a list left alone can be told from one that was
  // replaced.
  const StreamRange before{7, 7};
  // "%2010" decodes to a space and "10", and the space is skipped. 18446744073709551616 is 2^64,
  // one more than fits. In the last case the offset 5 reads well, but the bad size must still
  // leave the list as it was.
  const struct {
    const char* query;
    std::optional<StreamRange> range;  // none: the list stays as it was
    const char* error;
  } cases[] = {
      {"", std::nullopt, nullptr},
      {"?offset=&size=", std::nullopt, nullptr},
      {"?other=1", std::nullopt, nullptr},
      {"?offset=100", StreamRange{100, kToTheEnd}, nullptr},
      {"?size=10", StreamRange{0, 10}, nullptr},
      {"?offset=1048576&size=524288", StreamRange{1048576, 524288}, nullptr},
      {"?size=0", StreamRange{0, 0}, nullptr},
      {"?offset=0x10", StreamRange{16, kToTheEnd}, nullptr},
      {"?offset=%2010", StreamRange{10, kToTheEnd}, nullptr},
      {"?offset=abc&size=10", std::nullopt, "Invalid 'offset' query value"},
      {"?offset=-1", std::nullopt, "Invalid 'offset' query value"},
      {"?offset=18446744073709551616", std::nullopt, "Invalid 'offset' query value"},
      {"?offset=5&size=1x", std::nullopt, "Invalid 'size' query value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto request = MakeRequest(std::string("/backups/a/data/x/") + c.query);
    StreamRanges ranges{before};
    try {
      GetByteRangesFromRequest(request->GetUri().GetQueryFields(), ranges);
      // Reached only without an exception, so a case that expected an error fails here.
      EXPECT_EQ(c.error, nullptr);
    } catch (const Common::Error& error) {
      ASSERT_NE(c.error, nullptr);
      EXPECT_EQ(error.GetCode(), kErrorInvalidRangeQuery);
      EXPECT_EQ(Common::ConvertToUtf8(error.Describe()), c.error);
    }
    // Runs after success and failure alike: a refused query must leave the earlier range in place.
    EXPECT_EQ(ranges, StreamRanges{c.range.value_or(before)});
  }
}

TEST(ChunkBodyLinksTest, EachEntryLinksToItsPieceOfTheBinary) {
  SchemeItem item;
  item.BinaryLink = "../content/body";
  // Both kinds of refusal carry the same error code, so the text tells them apart. A size of 0.5
  // is a valid number that is cut to 0 and then refused as empty, while 1e30 lies above 2^64 and
  // is a type error. `true` reads as 1.
  const struct {
    const char* data;
    const char* href;  // null: refused
    const char* error;
  } cases[] = {
      {R"({"offset": 0, "size": 1048576})", "../content/body/?offset=0&size=1048576", nullptr},
      {R"({"id": 3, "offset": 1048576, "size": 524288})", "../content/body/?offset=1048576&size=524288", nullptr},
      {R"({"size": 10})", "../content/body/?offset=0&size=10", nullptr},
      {R"({"offset": 18446744073709551615, "size": true})", "../content/body/?offset=18446744073709551615&size=1",
       nullptr},
      {R"({"offset": 2.9, "size": 4.5})", "../content/body/?offset=2&size=4", nullptr},
      {R"({"offset": 5})", nullptr, "Chunk has empty size"},
      {R"({"offset": 5, "size": 0})", nullptr, "Chunk has empty size"},
      {R"({"offset": 5, "size": 0.5})", nullptr, "Chunk has empty size"},
      {R"({"offset": -1, "size": 4})", nullptr, "Invalid json type. Expected uint, recieved int"},
      {R"({"offset": 0, "size": "4"})", nullptr, "Invalid json type. Expected uint, recieved string"},
      {R"({"offset": 0, "size": [4]})", nullptr, "Invalid json type. Expected uint, recieved array"},
      {R"({"offset": 0, "size": 1e30})", nullptr, "Invalid json type. Expected uint, recieved real"},
      {R"([1, 2])", nullptr, "Chunk has empty size"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    Resource entry = JsonResource(c.data);
    try {
      ApplyChunkBodyLinks(entry, item);
      ASSERT_NE(c.href, nullptr);
      EXPECT_EQ(entry.links, (std::vector<Link>{{"body", c.href}}));
    } catch (const Common::Error& error) {
      ASSERT_NE(c.error, nullptr);
      EXPECT_EQ(error.GetCode(), kErrorInvalidChunk);
      EXPECT_EQ(Common::ConvertToUtf8(error.Describe()), c.error);
      EXPECT_TRUE(entry.links.empty());
    }
  }

  // A list: the entries before a refused one keep their links.
  std::vector<Resource> entries = {JsonResource(R"({"offset": 0, "size": 2})"), JsonResource(R"({"offset": 2})"),
                                   JsonResource(R"({"offset": 4, "size": 2})")};
  // The second entry has no size, which reads as 0 and throws, so the third is not reached.
  EXPECT_THROW(ApplyChunkBodyLinks(entries, item), Common::Error);
  EXPECT_EQ(entries[0].links, (std::vector<Link>{{"body", "../content/body/?offset=0&size=2"}}));
  EXPECT_TRUE(entries[1].links.empty());
  EXPECT_TRUE(entries[2].links.empty());
}

class ChunkListTest : public Testing::DataTest {
 protected:
  static std::vector<std::tuple<std::uint64_t, std::uint64_t, std::string>> Pieces(
      const std::vector<Resource>& entries) {
    std::vector<std::tuple<std::uint64_t, std::uint64_t, std::string>> pieces;
    for (const Resource& entry : entries) {
      // A built entry uses its byte offset as its id, so the ids of one binary's pieces are
      // distinct and ascending.
      EXPECT_EQ(entry.data["id"], entry.data["offset"]);
      EXPECT_EQ(entry.links.size(), 1u);
      // The check above does not stop the test, so an entry without a link gives an empty text
      // here instead of an access past the end.
      pieces.emplace_back(entry.data["offset"].asUInt64(), entry.data["size"].asUInt64(),
                          entry.links.empty() ? std::string() : entry.links[0].href);
    }
    return pieces;
  }
  SchemeItem Chunks(ReadArchiver& reader, const std::string& asset) {
    SchemeItem item;
    // Looks up the asset's "chunks" item, not its content; its BinaryLink, "../content/body", is
    // what the expected links start with.
    reader.GetScheme(kNoSliceId)->GetItemContent(asset + "/chunks", item);
    return item;
  }
};

TEST_F(ChunkListTest, AStoredBinaryIsCutIntoPiecesOfTheChunkSize) {
  auto archiver = Archiver();
  PutObjects(*archiver, "mobile/photos/P1/assets",
             R"([{"id": "A1", "content": {}}, {"id": "A2", "content": {}}, {"id": "A3", "content": {}}])");
  // 2621440 bytes, two and a half pieces of kChunkListChunkSize, so the last entry must be
  // shorter.
  PutBinary(*archiver, "mobile/photos/P1/assets/A1/content/body", std::string(2 * 1048576 + 524288, 'x'));
  PutBinary(*archiver, "mobile/photos/P1/assets/A2/content/body", "0123456789");
  PutBinary(*archiver, "mobile/photos/P1/assets/A3/content/body", "");
  archiver->Close(true);
  auto reader = Reader();

  using Pieces_ = std::vector<std::tuple<std::uint64_t, std::uint64_t, std::string>>;
  std::vector<Resource> entries;
  BuildChunkList(reader, Chunks(*reader, "mobile/photos/P1/assets/A1"), -1, false, kChunkListChunkSize, entries);
  EXPECT_EQ(Pieces(entries), (Pieces_{{0, 1048576, "../content/body/?offset=0&size=1048576"},
                                      {1048576, 1048576, "../content/body/?offset=1048576&size=1048576"},
                                      {2097152, 524288, "../content/body/?offset=2097152&size=524288"}}));

  // Appended to what the list holds; an exact multiple has no short piece.
  entries.resize(1);
  // The first entry of A1 is kept to show that the list is extended and not replaced. The 10 bytes
  // of A2 give pieces at 0 and 5 and no empty third one.
  BuildChunkList(reader, Chunks(*reader, "mobile/photos/P1/assets/A2"), -1, false, 5, entries);
  EXPECT_EQ(Pieces(entries), (Pieces_{{0, 1048576, "../content/body/?offset=0&size=1048576"},
                                      {0, 5, "../content/body/?offset=0&size=5"},
                                      {5, 5, "../content/body/?offset=5&size=5"}}));

  entries.clear();
  // With a size of 0 the loop never starts, so the empty binary is no error, unlike an entry of
  // size 0.
  BuildChunkList(reader, Chunks(*reader, "mobile/photos/P1/assets/A3"), -1, false, kChunkListChunkSize, entries);
  EXPECT_TRUE(entries.empty());

  // A piece size of 0 fails instead of looping.
  const Common::Error error =
      Caught([&] { BuildChunkList(reader, Chunks(*reader, "mobile/photos/P1/assets/A2"), -1, false, 0, entries); });
  // The first piece comes out with length 0, and the check for the link refuses it before it is
  // appended, so the list stays empty.
  EXPECT_EQ(Text(error), "Chunk has empty size");
  EXPECT_TRUE(entries.empty());

  // An asset the backup does not hold.
  EXPECT_EQ(Caught([&] {
              // The item lookup stays inside the lambda, so an error thrown by it or by the list
              // building is caught either way.
              BuildChunkList(reader, Chunks(*reader, "mobile/photos/P1/assets/A9"), -1, false, 5, entries);
            }).GetCode(),
            kErrorItemQuery);
}

}  // namespace
}  // namespace ArchiveServer::Handlers
