/*
 * Follows upload bytes from a request through the reader, its stream and the buffers, which all
 * share one block of memory. The reader tests check what is reported about the stream, how reads
 * split the bytes and who keeps them alive. The last test passes readers to the archive writer and
 * reads the result back from a newly opened archive, closing the archiver before each look.
 */
#include "mobile/binary_upload_readers.h"

#include <gtest/gtest.h>

#include "http/traffic_counting.h"
#include "mobile/data_test_util.h"

namespace ArchiveServer::Handlers {
namespace {

using Testing::MakeRequest;
using Usage = std::pair<std::uint64_t, std::uint64_t>;
using Testing::ReadAll;

// The reader factories take only StreamId from the item, so the storage path can stay unset.
SchemeItem Binary(std::uint8_t streamId) {
  SchemeItem item;
  item.Type = OBJECT_TYPE_BINARY;
  item.StreamId = streamId;
  return item;
}

// The sizes of the buffers read `step` bytes at a time, up to and including
// the first empty one, and the bytes read.
std::pair<std::vector<std::uint64_t>, std::string> Reads(InputStream& stream, std::uint64_t step) {
  std::vector<std::uint64_t> sizes;
  std::string bytes;
  // The bound ends the loop if a stream never gives an empty buffer; the longest case here needs
  // four reads.
  for (int i = 0; i < 100; ++i) {
    auto buffer = stream.Read(step);
    EXPECT_NE(buffer, nullptr);
    if (!buffer) break;
    sizes.push_back(buffer->GetDataSize());
    // Tested after the size is stored, so the closing 0 is part of the expected list.
    if (buffer->GetDataSize() == 0) break;
    bytes.append(reinterpret_cast<const char*>(buffer->GetData()), buffer->GetDataSize());
  }
  return {sizes, bytes};
}

// Reading 10 bytes by 4 gives 4, 4, then the 2 that remain, then 0. A read that ends exactly at
// the last byte gives no sign of the end: step 10 still needs a second, empty read.
TEST(BodyDataReaderTest, TheBodyIsTheItemsOneStream) {
  const struct {
    // A std::string with an explicit length, since one body holds a zero byte that would cut a C
    // string short.
    std::string body;
    std::uint64_t step;
    std::vector<std::uint64_t> sizes;
  } cases[] = {
      {"", 4, {0}},
      {"0123456789", 4, {4, 4, 2, 0}},
      {"0123456789", 10, {10, 0}},
      {"0123456789", 0x100000, {10, 0}},
      {std::string("a\0b", 3), 1, {1, 1, 1, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body + "/" + std::to_string(c.step));
    auto request = MakeRequest("/backups/a/data/x/body/", c.body, Http::kMethodPost);
    std::unique_ptr<DataReader> reader = CreateBodyDataReader(*request, Binary(3));
    // Starts as an object so that the null seen afterwards can only come from ReadProperties; a
    // default value would be null already.
    Json::Value properties(Json::objectValue);
    reader->ReadProperties(properties);
    EXPECT_TRUE(properties.isNull());
    EXPECT_EQ(reader->GetStreamIds(), std::vector<std::uint8_t>{3});
    EXPECT_TRUE(reader->GetStreamRanges(3).empty());
    // With no ranges the first figure is the body plus a fixed 56.
    EXPECT_EQ(reader->GetMemoryUsage(), Usage(c.body.size() + 56, c.body.size()));
    auto stream = reader->GetReadStream(3, {});
    EXPECT_EQ(stream->GetSize(), c.body.size());
    const auto [sizes, bytes] = Reads(*stream, c.step);
    EXPECT_EQ(sizes, c.sizes);
    EXPECT_EQ(bytes, c.body);
  }
}

// Each buffer holds its own share of the bytes, so stream, reader and request can go in any order
// before it. The second buffer starts at offset 3 of the same block.
TEST(BodyDataReaderTest, BuffersKeepTheBodyAfterReaderAndStreamAreGone) {
  auto request = MakeRequest("/backups/a/data/x/body/", "abcdefgh", Http::kMethodPost);
  std::unique_ptr<DataReader> reader = CreateBodyDataReader(*request, Binary(0));
  auto stream = reader->GetReadStream(0, {});
  std::unique_ptr<AppBackup::Buffer> first = stream->Read(3);
  std::unique_ptr<AppBackup::Buffer> second = stream->Read(3);
  stream.reset();
  reader.reset();
  request.reset();
  // The length must be given: the window "abc" is followed directly by the rest of the body, not
  // by a terminator.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(first->GetData()), first->GetDataSize()), "abc");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(second->GetData()), second->GetDataSize()), "def");
}

// The reader serves the request body's own bytes, also through the counting
// request the session's handlers see: an upload is not copied on its way to
// the archive.
TEST(BodyDataReaderTest, TheStreamServesTheBodysOwnBytes) {
  for (const bool counted : {false, true}) {
    SCOPED_TRACE(counted ? "counted" : "plain");
    std::unique_ptr<Http::Request> request = MakeRequest("/backups/a/data/x/body/", "abcdefgh", Http::kMethodPost);
    // Noted before the request is wrapped and before the reader takes the bytes, as the address to
    // compare with later.
    const unsigned char* body = request->GetBody()->GetData(UINT64_MAX);
    if (counted) request = Http::Mobile::CreateStatisticsRequest(std::move(request), nullptr, 0);
    std::unique_ptr<DataReader> reader = CreateBodyDataReader(*request, Binary(0));
    auto stream = reader->GetReadStream(0, {});
    std::unique_ptr<AppBackup::Buffer> first = stream->Read(3);
    std::unique_ptr<AppBackup::Buffer> second = stream->Read(3);
    // Compares addresses, because a copy would have equal contents and go unnoticed.
    EXPECT_EQ(first->GetData(), body);
    EXPECT_EQ(second->GetData(), body + 3);
  }
}

TEST(BodyDataReaderTest, OffsetAndSizeTellTheWriterWhereTheBytesGo) {
  const std::string body(1000, 'b');
  auto request = MakeRequest("/backups/a/data/x/body/?offset=5&size=1000", body, Http::kMethodPut);
  std::unique_ptr<DataReader> reader = CreateBodyDataReader(*request, Binary(0));
  // The range describes the place in the stored stream, bytes 5 to 1004, not a part of the body to
  // cut out.
  EXPECT_EQ(reader->GetStreamRanges(0), (StreamRanges{{5, 1000}}));
  // 1000 for the body, 16 for the one range and 56 fixed make 1072; the second figure counts the
  // body alone.
  EXPECT_EQ(reader->GetMemoryUsage(), Usage(1072, 1000));
  // Asked without ranges the whole body is served; asked with some, refused.
  EXPECT_EQ(ReadAll(*reader->GetReadStream(0, {})), body);
  // Caught by hand rather than with EXPECT_THROW, since the code and text are checked as well.
  try {
    (void)reader->GetReadStream(0, {{5, 1000}});
    ADD_FAILURE() << "no error";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetCode(), kErrorRangedBodyRead);
    EXPECT_EQ(Common::ConvertToUtf8(error.Describe()), "Backup binary with range is not supported");
  }

  // Values that do not read are refused when the reader is made.
  for (const char* query : {"?offset=x", "?offset=1&size=-2"}) {
    // The second query has a good offset, so its refusal rests on the size alone.
    SCOPED_TRACE(query);
    auto bad = MakeRequest(std::string("/backups/a/data/x/body/") + query, body, Http::kMethodPut);
    EXPECT_THROW((void)CreateBodyDataReader(*bad, Binary(0)), Common::Error);
  }
}

TEST(NullBinaryReaderTest, NamesTheStreamWithoutBytes) {
  std::unique_ptr<DataReader> reader = CreateNullBinaryReader(Binary(7));
  Json::Value properties(Json::objectValue);
  reader->ReadProperties(properties);
  EXPECT_TRUE(properties.isNull());
  EXPECT_EQ(reader->GetStreamIds(), std::vector<std::uint8_t>{7});
  EXPECT_TRUE(reader->GetStreamRanges(7).empty());
  // Unlike the body reader, this one does not count itself.
  EXPECT_EQ(reader->GetMemoryUsage(), Usage(0, 0));
  // Asked ranges are ignored.
  auto stream = reader->GetReadStream(7, {{0, 10}});
  EXPECT_EQ(stream->GetSize(), 0u);
  // The first read is already the empty one, and the helper stops there without touching the
  // buffer's data pointer, which is null.
  EXPECT_EQ(Reads(*stream, 10).first, std::vector<std::uint64_t>{0});
}

class BinaryUploadTest : public Testing::DataTest {};

// The pieces arrive tail first, bytes 6 to 9 and then 0 to 5, so the result is right only if the
// writer places them by offset and not by arrival.
TEST_F(BinaryUploadTest, PiecesUploadedWithOffsetAndSizeMakeTheWholeBinary) {
  const std::string path = "mobile/photos/P1/assets/A1/content/body";
  auto archiver = Archiver();
  // Puts the object that owns the binary in place before any piece; its "content" declares no
  // size.
  PutObjects(*archiver, "mobile/photos/P1/assets", R"([{"id": "A1", "content": {}}])");
  SchemeItem item;
  // Resolved once; the same item then serves both pieces, the read and the later emptying through
  // a second archiver.
  archiver->GetBackupScheme()->GetItemContent(path, item);
  for (const auto& [query, body] :
       {std::pair<const char*, const char*>{"?offset=6&size=4", "6789"}, {"?offset=0&size=6", "012345"}}) {
    auto request = MakeRequest("/backups/a/data/" + path + "/" + query, body, Http::kMethodPost);
    Scheme::BackupBinary(*archiver, item, kBackupPut, CreateBodyDataReader(*request, item));
  }
  archiver->Close(true);

  auto reader = Reader();
  std::shared_ptr<ItemsReader> holder;
  EXPECT_EQ(ReadAll(*Scheme::OpenBinaryStream(*reader, item, kNoSliceId, {}, holder, false)), "0123456789");

  // The null reader empties the stream.
  archiver = Archiver();
  // The stream to empty is named by the reader's stream id, while its bytes number 0.
  Scheme::BackupBinary(*archiver, item, kBackupDeleteStream, CreateNullBinaryReader(item));
  archiver->Close(true);
  // A new reader, opened after the second close, so that it does not answer from the earlier
  // state.
  reader = Reader();
  EXPECT_EQ(ReadAll(*Scheme::OpenBinaryStream(*reader, item, kNoSliceId, {}, holder, false)), "");
}

}  // namespace
}  // namespace ArchiveServer::Handlers
