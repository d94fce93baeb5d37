#include "archive/kelvet_data_reader.h"

#include <gtest/gtest.h>

#include "archive/archive_errors.h"
#include "archive/archive_test_util.h"
#include "common/error_test_util.h"
#include "common/utf8.h"

namespace ArchiveServer {
namespace {

class KelvetDataReaderTest : public Testing::ArchiveTest {
 protected:
  std::shared_ptr<DataReader> ReaderOf(const std::string& key) {
    auto item = archive_->FindItem(key, CurrentSlice());
    EXPECT_NE(item, nullptr) << key;
    return CreateKelvetDataReader(archive_, item, statistics_);
  }
  // Writes raw bytes into a stream of a new complete item.
  void PutRaw(const std::string& key, std::uint8_t id, const std::string& bytes) {
    auto item = archive_->AddItem(key, 0);
    auto stream = item->GetWriteStream(id);
    if (!bytes.empty()) stream->Write(0, bytes.data(), bytes.size());
    stream.reset();
    item->Complete();
  }
  static std::string ReadAll(InputStream& stream, std::uint64_t chunk, std::vector<std::uint64_t>* sizes = nullptr) {
    std::string out;
    while (true) {
      auto buffer = stream.Read(chunk);
      if (!buffer || buffer->GetDataSize() == 0) break;
      if (sizes) sizes->push_back(buffer->GetDataSize());
      out.append(reinterpret_cast<const char*>(buffer->GetData()), buffer->GetDataSize());
    }
    return out;
  }
};

TEST_F(KelvetDataReaderTest, RangesRestrictWhatAStreamDelivers) {
  StartSlice(AR_SLICE_FULL);
  std::string data(105, '\0');
  for (int i = 0; i < 105; ++i) data[i] = static_cast<char>(i);
  PutRaw("blob", 0, data);
  auto reader = ReaderOf("blob");
  auto stream = reader->GetReadStream(0, {{0, 10}, {100, 10}});
  EXPECT_EQ(stream->GetSize(), 15u);
  auto first = stream->Read(64);
  auto second = stream->Read(64);
  auto third = stream->Read(64);
  ASSERT_EQ(first->GetDataSize(), 10u);
  ASSERT_EQ(second->GetDataSize(), 5u);
  EXPECT_EQ(third->GetDataSize(), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(first->GetData()), 10), data.substr(0, 10));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(second->GetData()), 5), data.substr(100, 5));
}

// A stream of an encrypted archive (whose chunks open only whole) is best read
// in whole chunks; a plain archive's is read in any pieces.
TEST_F(KelvetDataReaderTest, AStreamReadsWholeChunksBestWhenTheArchiveIsEncrypted) {
  for (const bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted);
    archive_ = api_->CreateArchive();
    ASSERT_EQ(0, archive_->Open(*directory_, encrypted ? "sealed.orkx" : "plain.orkx", AR_MODE_APPEND));
    if (encrypted) {
      archive_->SetEncryptionAlgorithm(AR_ENCR_AES256_GCM);
      archive_->SetEncryptionPassword("primary", "pw");
    }
    StartSlice(AR_SLICE_FULL);
    PutRaw("blob", 0, "0123456789");
    auto stream = ReaderOf("blob")->GetReadStream(0, {});
    EXPECT_EQ(encrypted, stream->ReadsWholeChunks());
    EXPECT_EQ("0123456789", ReadAll(*stream, 4));
  }
}

TEST_F(KelvetDataReaderTest, ReadEndingARangeContinuesInTheNextRange) {
  StartSlice(AR_SLICE_FULL);
  PutRaw("blob", 0, "0123456789abcdefghij");
  auto stream = ReaderOf("blob")->GetReadStream(0, {{0, 4}, {10, 4}, {30, 5}});
  // Ranges beyond the end count as empty.
  EXPECT_EQ(stream->GetSize(), 8u);
  std::vector<std::uint64_t> sizes;
  EXPECT_EQ(ReadAll(*stream, 4, &sizes), "0123abcd");
  EXPECT_EQ(sizes, (std::vector<std::uint64_t>{4, 4}));

  // A range running past the end counts up to the end.
  auto tail = ReaderOf("blob")->GetReadStream(0, {{15, 100}});
  EXPECT_EQ(tail->GetSize(), 5u);
  EXPECT_EQ(ReadAll(*tail, 3), "fghij");
}

// A stream's size is that of its open: a write after it does not change what
// the stream answers for, a stream opened after the write sees it.
TEST_F(KelvetDataReaderTest, AStreamIsSizedAtItsOpen) {
  StartSlice(AR_SLICE_FULL);
  PutRaw("blob", 0, "0123456789");
  auto whole = ReaderOf("blob")->GetReadStream(0, {});
  auto ranged = ReaderOf("blob")->GetReadStream(0, {{4, 100}});
  {
    auto item = archive_->AddItem("blob", 0);
    auto stream = item->GetWriteStream(0);
    stream->Write(10, "abcdef", 6);
  }
  EXPECT_EQ(whole->GetSize(), 10u);
  EXPECT_EQ(ranged->GetSize(), 6u);
  EXPECT_EQ(ReaderOf("blob")->GetReadStream(0, {})->GetSize(), 16u);
  EXPECT_EQ(ReaderOf("blob")->GetReadStream(0, {{4, 100}})->GetSize(), 12u);
}

TEST_F(KelvetDataReaderTest, WholeStreamWithoutRanges) {
  StartSlice(AR_SLICE_FULL);
  const std::string data(2 * 1024 * 1024 + 17, 'q');
  PutRaw("blob", 7, data);
  auto reader = ReaderOf("blob");
  EXPECT_EQ(reader->GetStreamIds(), (std::vector<std::uint8_t>{7}));
  EXPECT_TRUE(reader->GetStreamRanges(7).empty());
  auto stream = reader->GetReadStream(7, {});
  EXPECT_EQ(stream->GetSize(), data.size());
  reader.reset();  // the stream outlives its data reader
  EXPECT_EQ(statistics_->inputStreams.load(), 1u);
  EXPECT_EQ(ReadAll(*stream, 1000000), data);
}

TEST_F(KelvetDataReaderTest, PropertiesReadInPiecesOfOneMebibyte) {
  auto root = StartSlice(AR_SLICE_FULL);
  // A JSON text of exactly 3 MiB + 1 byte with its line feed.
  const std::size_t size = 3 * 1024 * 1024 + 1;
  const std::string json = "\"" + std::string(size - 3, 'p') + "\"\n";
  ASSERT_EQ(json.size(), size);
  PutRaw("big", kPropertiesStreamId, json);
  PutRaw("empty", kPropertiesStreamId, "");
  PutRaw("small", kPropertiesStreamId, "{\"x\":1}\n");

  Json::Value value;
  auto reader = ReaderOf("big");
  std::uint64_t before = Kelvet::Remote::ItemStream::GetReadCallCount();
  reader->ReadProperties(value);
  EXPECT_EQ(Kelvet::Remote::ItemStream::GetReadCallCount() - before, 4u);
  EXPECT_EQ(value.asString().size(), size - 3);

  reader = ReaderOf("empty");
  before = Kelvet::Remote::ItemStream::GetReadCallCount();
  reader->ReadProperties(value);
  EXPECT_EQ(Kelvet::Remote::ItemStream::GetReadCallCount() - before, 0u);
  EXPECT_TRUE(value.isNull());

  ReaderOf("small")->ReadProperties(value);
  EXPECT_EQ(value["x"].asInt(), 1);
}

TEST_F(KelvetDataReaderTest, PropertiesThatDoNotParseOrDoNotExistAreErrors) {
  StartSlice(AR_SLICE_FULL);
  PutRaw("broken", kPropertiesStreamId, "{\"x\":");
  PutRaw("binary", 0, "abc");
  Json::Value value(7);
  try {
    ReaderOf("broken")->ReadProperties(value);
    FAIL() << "no error";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetCode(), kErrorItemQuery);
    EXPECT_STREQ(error.GetTextField("Item"), "broken");
  }
  try {
    ReaderOf("binary")->ReadProperties(value);
    FAIL() << "no error";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetCode(), kErrorItemQuery);
    EXPECT_EQ(Common::WideToAscii(error.Describe()), "Properties stream does not exist");
    EXPECT_STREQ(error.GetTextField("Item"), "binary");
    EXPECT_EQ(GetErrorStatus(error), AR_ERR_NOT_FOUND);
  }
}

// Reading the properties of an item that may have none answers as the
// existence check and the read would: false without the stream, the value
// with it, damaged data still an error.
TEST_F(KelvetDataReaderTest, PropertiesReadIfAnyAnswerWhetherThereAreAny) {
  StartSlice(AR_SLICE_FULL);
  PutRaw("object", kPropertiesStreamId, "{\"x\":1}");
  PutRaw("empty", kPropertiesStreamId, "");
  PutRaw("binary", 0, "abc");
  PutRaw("broken", kPropertiesStreamId, "{\"x\":");
  Json::Value value(7);
  EXPECT_FALSE(ReaderOf("binary")->ReadPropertiesIfAny(value));
  EXPECT_EQ(value, Json::Value(7));
  ASSERT_TRUE(ReaderOf("object")->ReadPropertiesIfAny(value));
  EXPECT_EQ(value["x"].asInt(), 1);
  EXPECT_TRUE(ReaderOf("empty")->ReadPropertiesIfAny(value));
  EXPECT_TRUE(value.isNull());
  EXPECT_EQ(Common::Testing::Caught([&] { ReaderOf("broken")->ReadPropertiesIfAny(value); }).GetCode(),
            kErrorItemQuery);
}

// An item whose archive was closed answers as one without properties: the
// existence check that the open of the stream replaced answered so.
TEST_F(KelvetDataReaderTest, PropertiesOfAClosedArchiveDoNotExist) {
  StartSlice(AR_SLICE_FULL);
  PutRaw("item", kPropertiesStreamId, "{\"x\":1}");
  const std::shared_ptr<DataReader> reader = ReaderOf("item");
  Json::Value value;
  reader->ReadProperties(value);
  EXPECT_EQ(value["x"], 1);
  archive_->Close();
  try {
    reader->ReadProperties(value);
    FAIL() << "no error";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetCode(), kErrorItemQuery);
    EXPECT_EQ(Common::WideToAscii(error.Describe()), "Properties stream does not exist");
    EXPECT_EQ(GetErrorStatus(error), AR_ERR_NOT_FOUND);
  }
}

TEST_F(KelvetDataReaderTest, MissingStreamRaisesTheBindingError) {
  StartSlice(AR_SLICE_FULL);
  PutRaw("blob", 0, "abc");
  try {
    ReaderOf("blob")->GetReadStream(9, {});
    FAIL() << "no error";
  } catch (const Common::Error& error) {
    EXPECT_EQ(Common::WideToAscii(error.Describe()), "Failed to get read stream.");
    EXPECT_STREQ(error.GetTextField("Item"), "blob");
    EXPECT_EQ(error.GetCode(), 0x2A00045u);
  }
}

}  // namespace
}  // namespace ArchiveServer
