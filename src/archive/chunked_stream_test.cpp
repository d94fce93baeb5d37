#include "archive/chunked_stream.h"

#include <gtest/gtest.h>
#include <json/value.h>

#include <map>
#include <string>
#include <vector>

#include "common/error_test_util.h"
#include "concurrency/string_buffer_test_util.h"

namespace ArchiveServer {
namespace {

using AppBackup::Testing::StringBuffer;
using Common::Testing::Caught;
using Common::Testing::ErrorText;
using Http::Hypermedia::Resource;

// A body held in memory, restricted to one range as an archive stream is.
class BodyStream final : public InputStream {
 public:
  BodyStream(const std::string& body, const StreamRange& range) {
    if (range.offset < body.size()) data_ = body.substr(range.offset, range.length);
  }
  std::unique_ptr<AppBackup::Buffer> Read(std::uint64_t maxSize) override {
    std::string piece = data_.substr(std::min<std::size_t>(read_, data_.size()), maxSize);
    read_ += piece.size();
    return std::make_unique<StringBuffer>(std::move(piece));
  }
  std::uint64_t GetSize() override { return data_.size(); }

 private:
  std::string data_;
  std::size_t read_ = 0;
};

// Chunk bodies by body path; a chunk's body holds the letters of its offset,
// so that each byte shows where it came from.
class ChunkedStreamTest : public ::testing::Test {
 protected:
  static std::string Letters(std::uint64_t offset, std::uint64_t size) {
    std::string text;
    for (std::uint64_t i = offset; i < offset + size; ++i) text += static_cast<char>('a' + i % 26);
    return text;
  }
  // A chunk resource as the collection listing gives it, its body stored
  // with `stored` bytes.
  Resource Chunk(const std::string& id, std::uint64_t offset, std::uint64_t size, std::int64_t stored = -1) {
    Resource chunk;
    chunk.data["id"] = id;
    chunk.data["offset"] = static_cast<Json::UInt64>(offset);
    chunk.data["size"] = static_cast<Json::UInt64>(size);
    chunk.AddLink("body", id + "/body/");
    bodies_["c/chunks/" + id + "/body"] = Letters(offset, stored < 0 ? size : static_cast<std::uint64_t>(stored));
    return chunk;
  }
  std::unique_ptr<SizedInputStream> Stream(const std::vector<Resource>& chunks, const StreamRanges& ranges = {}) {
    return CreateChunkedStream(chunks, "c/chunks", 7, ranges,
                               [this](const std::string& path, std::uint64_t slice, const StreamRange& range,
                                      std::shared_ptr<ItemsReader>&) -> std::unique_ptr<InputStream> {
                                 EXPECT_EQ(slice, 7u);
                                 opened.push_back(path);
                                 auto body = bodies_.find(path);
                                 if (body == bodies_.end()) return nullptr;
                                 return std::make_unique<BodyStream>(body->second, range);
                               });
  }
  // The bytes of one read; "<none>" for no buffer.
  static std::string Read(SizedInputStream& stream, std::uint64_t size) {
    std::unique_ptr<AppBackup::Buffer> buffer = stream.Read(size);
    if (!buffer) return "<none>";
    if (buffer->GetDataSize() == 0) return "";
    return std::string(reinterpret_cast<const char*>(buffer->GetData()), buffer->GetDataSize());
  }

  std::map<std::string, std::string> bodies_;
  std::vector<std::string> opened;
};

TEST_F(ChunkedStreamTest, ChunksReadBackAsOneStreamWholeOrWithinARange) {
  // Listed out of order: the stream follows the offsets.
  const std::vector<Resource> chunks = {Chunk("C1", 10, 5), Chunk("C0", 0, 10)};

  auto whole = Stream(chunks);
  EXPECT_EQ(whole->GetSize(), 15u);
  EXPECT_EQ(whole->GetLength(), 15u);
  EXPECT_EQ(Read(*whole, 64), Letters(0, 15));
  EXPECT_EQ(whole->GetLength(), 0u);
  EXPECT_EQ(Read(*whole, 64), "<none>");

  opened.clear();
  auto ranged = Stream(chunks, {{5, 8}, {0, 1}});
  EXPECT_EQ(ranged->GetSize(), 8u);
  EXPECT_EQ(Read(*ranged, 0), "");
  EXPECT_EQ(Read(*ranged, 3), Letters(5, 3));
  EXPECT_EQ(Read(*ranged, 10), Letters(8, 5));
  EXPECT_EQ(Read(*ranged, 10), "<none>");
  // Each chunk was opened once and stayed open across reads.
  EXPECT_EQ(opened, (std::vector<std::string>{"c/chunks/C0/body", "c/chunks/C1/body"}));
}

TEST_F(ChunkedStreamTest, ARangeToTheEndStopsWithTheBinary) {
  auto stream = Stream({Chunk("C0", 0, 10), Chunk("C1", 10, 5)}, {{12, StreamRange().length}});
  EXPECT_EQ(stream->GetSize(), 3u);
  EXPECT_EQ(Read(*stream, 64), Letters(12, 3));
  EXPECT_EQ(Read(*stream, 64), "<none>");

  auto beyond = Stream({Chunk("C0", 0, 10)}, {{20, 5}});
  EXPECT_EQ(beyond->GetSize(), 0u);
  EXPECT_EQ(Read(*beyond, 64), "<none>");
}

TEST_F(ChunkedStreamTest, MissingAndShortChunksFail) {
  // A gap between the chunks: the declared sizes still make the size.
  auto gap = Stream({Chunk("C0", 0, 10), Chunk("C2", 20, 5)});
  EXPECT_EQ(gap->GetSize(), 15u);
  EXPECT_EQ(Read(*gap, 4), Letters(0, 4));
  Common::Error error = Caught([&] { (void)gap->Read(10); });
  EXPECT_EQ(error.GetCode(), kErrorChunkNotFound);
  EXPECT_EQ(ErrorText(error), "Chunk body is not found.");

  // A body shorter than its chunk: the read reaching its seventh byte fails.
  auto shortBody = Stream({Chunk("C0", 0, 10, 6)});
  EXPECT_EQ(Read(*shortBody, 6), Letters(0, 6));
  error = Caught([&] { (void)shortBody->Read(1); });
  EXPECT_EQ(error.GetCode(), kErrorChunkCorrupted);
  EXPECT_EQ(ErrorText(error), "Chunk body corrupted.");

  // A chunk whose body item has no stream.
  Resource lost = Chunk("C0", 0, 10);
  bodies_.clear();
  error = Caught([&] { (void)Stream({lost})->Read(1); });
  EXPECT_EQ(ErrorText(error), "Chunk body is not found.");
}

TEST_F(ChunkedStreamTest, TheChunkListDecidesWhatIsRead) {
  // Two chunks at one offset: the later one is read, both sizes count.
  Resource first = Chunk("A", 0, 4);
  Resource second = Chunk("B", 0, 4);
  bodies_["c/chunks/B/body"] = "WXYZ";
  auto stream = Stream({first, second});
  EXPECT_EQ(stream->GetSize(), 8u);
  EXPECT_EQ(Read(*stream, 4), "WXYZ");

  // Without any "body" link nothing can be read.
  Resource bodiless = Chunk("C", 0, 4);
  bodiless.links.clear();
  Resource emptyLink = Chunk("D", 4, 4);
  emptyLink.links = {{"body", ""}};
  Common::Error error = Caught([&] { (void)Stream({bodiless, emptyLink}); });
  EXPECT_EQ(error.GetCode(), kErrorChunkNotFound);

  // An offset that is no number is refused as bad JSON.
  Resource text = Chunk("E", 0, 4);
  text.data["offset"] = "zero";
  error = Caught([&] { (void)Stream({text}); });
  EXPECT_EQ(error.GetCode(), 0x2A00016u);
}

TEST(ChunksPathTest, TheChunksCollectionLiesBesideTheBinary) {
  const std::pair<const char*, const char*> cases[] = {
      {"mobile/photos/P1/assets/A1/content/body", "mobile/photos/P1/assets/A1/chunks"},
      {"a/b/content/body", "a/b/chunks"},
      {"content/body", "chunks"},
      {"body", "chunks"},
      {"/body", "/chunks"},
      {"/content/body", "/chunks"},
  };
  for (const auto& [binary, chunks] : cases) EXPECT_EQ(GetChunksPath(binary), chunks) << binary;
}

TEST(JoinBuffersTest, OneBufferIsSharedSeveralAreCopiedOnce) {
  EXPECT_EQ(JoinBuffers({})->GetDataSize(), 0u);
  auto one = std::make_shared<StringBuffer>("abc");
  auto region = JoinBuffers({one});
  EXPECT_EQ(region->GetData(), one->GetData());
  EXPECT_EQ(region->GetDataSize(), 3u);
  auto joined = JoinBuffers({one, std::make_shared<StringBuffer>(""), std::make_shared<StringBuffer>("de")});
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(joined->GetData()), joined->GetDataSize()), "abcde");
}

}  // namespace
}  // namespace ArchiveServer
