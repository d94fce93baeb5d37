#include "download/multi_item_zip_stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <functional>
#include <optional>

#include "archive/archive_errors.h"
#include "download/blob_iterator.h"
#include "download/fake_read_archiver_test_util.h"
#include "download/zip_test_util.h"
#include "file/temp_dir_test_util.h"
#include "http/archive_tracer.h"

namespace ArchiveServer {
namespace {

using Testing::ReadLittleEndian;

// A buffer over bytes it does not own.
class ViewBuffer : public AppBackup::Buffer {
 public:
  ViewBuffer(const std::uint8_t* data, std::uint64_t size) : data_(const_cast<std::uint8_t*>(data)), size_(size) {}
  std::uint8_t* GetData() override { return data_; }
  std::uint64_t GetDataSize() override { return size_; }

 private:
  std::uint8_t* data_;
  std::uint64_t size_;
};

// Delivers `size` bytes, byte i being `byteAt(i)`, at most `chunk` per read;
// declares `declared` as its size. A set `failAt` makes the read that reaches
// that byte throw.
class GeneratedStream : public InputStream {
 public:
  struct Shape {
    std::uint64_t size = 0;
    std::uint64_t declared = 0;
    std::uint64_t chunk = ~std::uint64_t{0};
    std::function<std::uint8_t(std::uint64_t)> byteAt = [](std::uint64_t i) { return std::uint8_t('a' + i % 26); };
    std::optional<std::uint64_t> failAt;
    bool zeroes = false;  // all bytes 0, served without copying
  };
  explicit GeneratedStream(Shape shape) : shape_(std::move(shape)) {}

  std::unique_ptr<AppBackup::Buffer> Read(std::uint64_t maxSize) override {
    const std::uint64_t count = std::min({maxSize, shape_.chunk, shape_.size - position_});
    if (shape_.failAt && position_ + count > *shape_.failAt) {
      throw Common::Error(kErrorGeneric, "generated failure", ERROR_LOCATION);
    }
    std::unique_ptr<AppBackup::Buffer> buffer;
    if (shape_.zeroes) {
      static const std::vector<std::uint8_t> zeroes(kZeroBlock);
      buffer = std::make_unique<ViewBuffer>(zeroes.data(), std::min<std::uint64_t>(count, kZeroBlock));
    } else {
      buffer = AppBackup::CreateUninitializedBuffer(count);
      for (std::uint64_t i = 0; i < count; ++i) buffer->GetData()[i] = shape_.byteAt(position_ + i);
    }
    position_ += buffer->GetDataSize();
    return buffer;
  }
  std::uint64_t GetSize() override { return shape_.declared; }

  static constexpr std::uint64_t kZeroBlock = 16 << 20;

 private:
  Shape shape_;
  std::uint64_t position_ = 0;
};

struct BlobPlan {
  BlobPlan(std::string zipPath, std::optional<GeneratedStream::Shape> stream, bool isFolder = false,
           std::vector<NamingRule> rules = {})
      : zipPath(std::move(zipPath)), stream(std::move(stream)), isFolder(isFolder), rules(std::move(rules)) {}

  std::string zipPath;
  std::optional<GeneratedStream::Shape> stream;  // none: a blob without stream
  bool isFolder;
  std::vector<NamingRule> rules;
};

// Hands out the blobs of a list (made on demand, so that huge lists cost
// nothing up front) and counts the calls.
class ListBlobIterator : public BlobIterator {
 public:
  ListBlobIterator(std::uint64_t count, std::function<BlobPlan(std::uint64_t)> make, int* calls)
      : count_(count), make_(std::move(make)), calls_(calls) {}
  bool GetNextBlob(DownloadBlob& blob) override {
    ++*calls_;
    blob.namingRules = rules_;
    if (next_ == count_) return false;
    BlobPlan plan = make_(next_++);
    rules_->rules = plan.rules;
    blob.zipPath = plan.zipPath;
    blob.isFolder = plan.isFolder;
    blob.stream = plan.stream ? std::make_unique<GeneratedStream>(*plan.stream) : nullptr;
    return true;
  }

 private:
  std::uint64_t count_;
  std::uint64_t next_ = 0;
  std::function<BlobPlan(std::uint64_t)> make_;
  int* calls_;
  std::shared_ptr<NamingRuleObject> rules_ = std::make_shared<NamingRuleObject>();
};

GeneratedStream::Shape Bytes(std::uint64_t size, std::uint64_t chunk = ~std::uint64_t{0}) {
  GeneratedStream::Shape shape;
  shape.size = size;
  shape.declared = size;
  shape.chunk = chunk;
  return shape;
}

GeneratedStream::Shape Text(const std::string& text) {
  GeneratedStream::Shape shape = Bytes(text.size());
  shape.byteAt = [text](std::uint64_t i) { return static_cast<std::uint8_t>(text[i]); };
  return shape;
}

class MultiItemZipStreamTest : public ::testing::Test {
 protected:
  std::unique_ptr<MultiItemZipStream> MakeStream(std::vector<BlobPlan> blobs) {
    auto list = std::make_shared<std::vector<BlobPlan>>(std::move(blobs));
    return MakeStream(list->size(), [list](std::uint64_t i) { return (*list)[i]; });
  }
  std::unique_ptr<MultiItemZipStream> MakeStream(std::uint64_t count, std::function<BlobPlan(std::uint64_t)> make) {
    calls_ = 0;
    return std::make_unique<MultiItemZipStream>(std::make_unique<ListBlobIterator>(count, std::move(make), &calls_),
                                                archiver_, 3, false, prefixes_, tracer_, [this] { ++prolongs_; });
  }

  // Reads the whole stream in reads of `size` bytes.
  static std::string ReadAll(InputStream& stream, std::uint64_t size) {
    std::string bytes;
    for (;;) {
      std::unique_ptr<AppBackup::Buffer> buffer = stream.Read(size);
      if (!buffer) return bytes + "<aborted>";
      if (buffer->GetDataSize() == 0) return bytes;
      EXPECT_LE(buffer->GetDataSize(), size);
      bytes.append(reinterpret_cast<const char*>(buffer->GetData()), buffer->GetDataSize());
    }
  }

  std::shared_ptr<Testing::FakeReadArchiver> archiver_ = std::make_shared<Testing::FakeReadArchiver>();
  std::shared_ptr<const ExcludedPrefixes> prefixes_ =
      std::make_shared<const ExcludedPrefixes>(ExcludedPrefixes{"root/static/"});
  std::shared_ptr<Tracer> tracer_ = CreateArchiveTracer("zip");
  int calls_ = 0;
  int prolongs_ = 0;
  TestTempDir dir_;
};

TEST_F(MultiItemZipStreamTest, NoBlobsGiveTheBareEndRecordOnce) {
  auto stream = MakeStream({});
  EXPECT_EQ(prolongs_, 1);
  EXPECT_EQ(stream->GetSize(), InputStream::kUnknownSize);
  auto first = stream->Read(0x40000);
  ASSERT_TRUE(first);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(first->GetData()), first->GetDataSize()),
            std::string("PK\x05\x06\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 22));
  for (int i = 0; i < 3; ++i) {
    auto later = stream->Read(0x40000);
    ASSERT_TRUE(later);
    EXPECT_EQ(later->GetDataSize(), 0u);
  }
  EXPECT_EQ(calls_, 1);
  EXPECT_EQ(prolongs_, 5);
  Testing::ExpectZipAcceptedByReaders(
      dir_.Write("empty.zip", std::string(reinterpret_cast<const char*>(first->GetData()), first->GetDataSize())), {});
  EXPECT_EQ(stream->Read(0)->GetDataSize(), 0u);
  EXPECT_EQ(prolongs_, 6);
}

TEST_F(MultiItemZipStreamTest, OneNamedEntryIsTheReferenceFile) {
  // a.txt = hello: 129 bytes, checked record by record in zip_records_test.
  auto stream = MakeStream({{"root/static/a.txt", Text("hello")}});
  const std::string zip = ReadAll(*stream, 0x40000);
  ASSERT_EQ(zip.size(), 129u);
  EXPECT_EQ(zip.substr(30, 10), "a.txthello");
  EXPECT_EQ(ReadLittleEndian(zip, 44, 4), 0x3610A686u);  // CRC-32 of "hello"
  EXPECT_EQ(zip.substr(56 + 46, 5), "a.txt");
  Testing::ExpectZipAcceptedByReaders(dir_.Write("a.zip", zip), {"a.txt"});
}

// Files, empty files, folders and named entries; read in pieces of any size,
// the bytes are the same and every reader accepts them.
TEST_F(MultiItemZipStreamTest, ReadsOfAnySizeGiveTheSameValidFile) {
  archiver_->items["c/ann"] = Json::Value(Json::objectValue);
  archiver_->items["c/ann"]["displayName"] = "Ann";
  const std::vector<BlobPlan> blobs = {
      {"mobile/contacts/K1", Text("BEGIN:VCARD"), false, {{3, "field:displayName,const:.vcf", "c/ann"}}},
      {"empty.bin", Bytes(0)},
      {"S/docs", Bytes(0), true},
      {"big/file.bin", Bytes(300000, 70000)},
      {"../../etc/passwd", Text("x")},
  };
  const std::vector<std::string> names = {"mobile/contacts/Ann.vcf", "empty.bin", "S/docs/", "big/file.bin",
                                          "_/_/etc/passwd"};
  const std::string whole = ReadAll(*MakeStream(blobs), 0x40000);
  for (std::uint64_t size : {1, 7, 4096}) {
    SCOPED_TRACE(size);
    EXPECT_EQ(ReadAll(*MakeStream(blobs), size), whole);
  }
  Testing::ExpectZipAcceptedByReaders(dir_.Write("mixed.zip", whole), names);
}

// The archive reads of a piece (here the naming rule's item) share one
// snapshot, held only while the piece is read.
TEST_F(MultiItemZipStreamTest, EachReadHoldsTheArchiveReadsTogether) {
  archiver_->items["c/ann"] = Json::Value(Json::objectValue);
  archiver_->items["c/ann"]["displayName"] = "Ann";
  archiver_->items["c/bob"] = Json::Value(Json::objectValue);
  archiver_->items["c/bob"]["displayName"] = "Bob";
  auto stream =
      MakeStream({{"mobile/contacts/K1", Text("BEGIN:VCARD"), false, {{3, "field:displayName,const:.vcf", "c/ann"}}},
                  {"mobile/contacts/K2", Text("BEGIN:VCARD"), false, {{3, "field:displayName,const:.vcf", "c/bob"}}}});
  const std::string zip = ReadAll(*stream, 64);
  ASSERT_FALSE(archiver_->requests.empty());
  for (const auto& request : archiver_->requests) EXPECT_TRUE(request.held) << request.path;
  EXPECT_EQ(archiver_->liveHolds, 0);
  Testing::ExpectZipAcceptedByReaders(dir_.Write("held.zip", zip),
                                      {"mobile/contacts/Ann.vcf", "mobile/contacts/Bob.vcf"});
}

// The data of an entry too large for the rest of a read starts the next
// read and goes out in the buffers its blob stream handed out, whether its
// size is declared or unknown; short entries and records are gathered.
TEST_F(MultiItemZipStreamTest, LargeEntriesGoOutInTheBlobStreamsOwnBuffers) {
  constexpr std::uint64_t kRead = 4096;
  GeneratedStream::Shape declared = Bytes(3 * kRead + 7);
  declared.zeroes = true;  // served in the stream's own ViewBuffers
  GeneratedStream::Shape unknown = declared;
  unknown.declared = InputStream::kUnknownSize;
  const std::vector<BlobPlan> blobs = {
      {"a.txt", Text("hello")}, {"declared.bin", declared}, {"b.txt", Text("world")}, {"unknown.bin", unknown}};
  auto stream = MakeStream(blobs);
  std::string zip;
  std::uint64_t handedOut = 0;
  for (;;) {
    std::unique_ptr<AppBackup::Buffer> buffer = stream->Read(kRead);
    ASSERT_TRUE(buffer);
    const std::uint64_t size = buffer->GetDataSize();
    if (size == 0) break;
    ASSERT_LE(size, kRead);
    if (dynamic_cast<ViewBuffer*>(buffer.get())) handedOut += size;
    zip.append(reinterpret_cast<const char*>(buffer->GetData()), size);
  }
  EXPECT_EQ(handedOut, 2 * declared.size);
  EXPECT_EQ(zip, ReadAll(*MakeStream(blobs), 1));
  Testing::ExpectZipAcceptedByReaders(dir_.Write("large.zip", zip), {"a.txt", "declared.bin", "b.txt", "unknown.bin"});
}

// Declared sizes that are unknown, too small or too large do not matter: the
// records hold what the streams delivered.
TEST_F(MultiItemZipStreamTest, SizesComeFromTheBytesDelivered) {
  struct Case {
    std::uint64_t size;
    std::uint64_t declared;
  };
  const Case cases[] = {
      {1000, InputStream::kUnknownSize},  // unknown
      {1000, 10},                         // too small
      {10, 1000},                         // too large
      {10, 0x100000000ull},               // claims to need ZIP64
  };
  std::vector<BlobPlan> blobs;
  std::vector<std::string> names;
  for (const Case& c : cases) {
    GeneratedStream::Shape shape = Bytes(c.size, 333);
    shape.declared = c.declared;
    names.push_back("e" + std::to_string(names.size()));
    blobs.emplace_back(names.back(), shape);
  }
  const std::string zip = ReadAll(*MakeStream(blobs), 0x40000);
  // Every descriptor is narrow and holds the true size.
  std::size_t offset = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.declared);
    const std::size_t descriptor = offset + 30 + 2 + c.size;
    ASSERT_LT(descriptor + 16, zip.size());
    EXPECT_EQ(ReadLittleEndian(zip, descriptor, 4), 0x08074B50u);
    EXPECT_EQ(ReadLittleEndian(zip, descriptor + 8, 4), c.size);
    EXPECT_EQ(ReadLittleEndian(zip, descriptor + 12, 4), c.size);
    offset = descriptor + 16;
  }
  EXPECT_EQ(ReadLittleEndian(zip, offset, 4), 0x02014B50u);
  Testing::ExpectZipAcceptedByReaders(dir_.Write("sizes.zip", zip), names);
}

// A blob without a stream (a binary never uploaded) gets no entry: the file
// is byte for byte the one of the blobs around it, first, between or last.
TEST_F(MultiItemZipStreamTest, ABlobWithoutStreamGetsNoEntry) {
  const std::string reference = ReadAll(*MakeStream({{"a.txt", Text("hello")}, {"b.txt", Text("x")}}), 0x40000);
  const std::vector<BlobPlan> cases[] = {
      {{"lost", std::nullopt}, {"a.txt", Text("hello")}, {"b.txt", Text("x")}},
      {{"a.txt", Text("hello")}, {"lost", std::nullopt}, {"lost2", std::nullopt}, {"b.txt", Text("x")}},
      {{"a.txt", Text("hello")}, {"b.txt", Text("x")}, {"lost", std::nullopt}},
  };
  for (const std::vector<BlobPlan>& blobs : cases) {
    const std::size_t count = blobs.size();
    const std::string zip = ReadAll(*MakeStream(blobs), 40);
    EXPECT_EQ(zip, reference) << count;
    EXPECT_EQ(calls_, static_cast<int>(count) + 1);
  }
  Testing::ExpectZipAcceptedByReaders(dir_.Write("holes.zip", reference), {"a.txt", "b.txt"});
}

TEST_F(MultiItemZipStreamTest, AFailingBlobStreamEndsTheStream) {
  GeneratedStream::Shape failing = Bytes(1000, 100);
  failing.failAt = 500;
  auto stream = MakeStream({{"a.txt", Text("hello")}, {"b.bin", failing}});
  std::string got;
  try {
    got = ReadAll(*stream, 0x40000);
    ADD_FAILURE() << "no error";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetCode(), kErrorGeneric);
  }
  EXPECT_EQ(stream->Read(0x40000), nullptr);
}

TEST_F(MultiItemZipStreamTest, ANamingErrorEndsTheStream) {
  auto stream = MakeStream({{"a/b", Text("x"), false, {{3, "const:c", ""}}}});
  EXPECT_THROW(stream->Read(0x40000), Common::Error);
  EXPECT_EQ(stream->Read(0x40000), nullptr);
}

// The large files need no second run under ThreadSanitizer: the stream is
// single-threaded, and the other builds check them.
#if !defined(__SANITIZE_THREAD__)
TEST_F(MultiItemZipStreamTest, SeventyThousandEntriesEndWithTheZip64End) {
  constexpr std::uint64_t kCount = 70000;
  auto stream = MakeStream(kCount, [](std::uint64_t i) { return BlobPlan{"f/" + std::to_string(i), Text("z")}; });
  const std::string zip = ReadAll(*stream, 0x40000);
  std::vector<std::string> names;
  for (std::uint64_t i = 0; i < kCount; ++i) names.push_back("f/" + std::to_string(i));
  // End record: both counts 0xFFFF; the ZIP64 end record before the locator
  // holds the true count.
  EXPECT_EQ(ReadLittleEndian(zip, zip.size() - 22, 4), 0x06054B50u);
  EXPECT_EQ(ReadLittleEndian(zip, zip.size() - 14, 2), 0xFFFFu);
  EXPECT_EQ(ReadLittleEndian(zip, zip.size() - 42, 4), 0x07064B50u);
  EXPECT_EQ(ReadLittleEndian(zip, zip.size() - 98 + 24, 8), kCount);
  Testing::ExpectZipAcceptedByReaders(dir_.Write("many.zip", zip), names);
}

// The CRC-32 of `size` zero bytes, from the CRC of one MiB and zlib's
// combination of CRCs of adjacent runs.
std::uint32_t ExpectedZeroCrc(std::uint64_t size) {
  static const std::vector<std::uint8_t> mib(1 << 20);
  const uLong mibCrc = crc32(0, mib.data(), static_cast<uInt>(mib.size()));
  uLong crc = 0;
  for (; size >= mib.size(); size -= mib.size()) crc = crc32_combine(crc, mibCrc, static_cast<z_off_t>(mib.size()));
  return static_cast<std::uint32_t>(crc32(crc, mib.data(), static_cast<uInt>(size)));
}

// An entry above 4 GiB (declared as unknown) and an entry behind it whose
// local header starts beyond 4 GiB. The file is written sparse: runs of zero
// bytes are skipped.
TEST_F(MultiItemZipStreamTest, EntriesBeyondFourGibUseZip64Fields) {
  constexpr std::uint64_t kBig = 0x100000000ull + 3;
  GeneratedStream::Shape big;
  big.size = kBig;
  big.declared = InputStream::kUnknownSize;
  big.zeroes = true;
  auto stream = MakeStream({{"small.txt", Text("hello")}, {"big.bin", big}, {"after.txt", Text("world")}});

  // Small pieces keep the allocator reusing its memory instead of mapping
  // fresh pages for every read.
  constexpr std::uint64_t kPiece = 1 << 16;
  const std::string path = dir_ / "big.zip";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  static const std::vector<char> zeroes(1 << 16);
  std::uint64_t offset = 0;
  std::string tail;  // the last bytes: the central directory and end records
  for (;;) {
    std::unique_ptr<AppBackup::Buffer> buffer = stream->Read(kPiece);
    ASSERT_TRUE(buffer);
    const std::uint64_t size = buffer->GetDataSize();
    if (size == 0) break;
    const char* data = reinterpret_cast<const char*>(buffer->GetData());
    for (std::uint64_t at = 0; at < size; at += zeroes.size()) {
      const std::uint64_t n = std::min<std::uint64_t>(zeroes.size(), size - at);
      if (std::memcmp(data + at, zeroes.data(), n) != 0) {
        ASSERT_EQ(::pwrite(fd, data + at, n, static_cast<off_t>(offset + at)), static_cast<ssize_t>(n));
      }
    }
    offset += size;
    tail.append(data, size);
    if (tail.size() > (1u << 20)) tail.erase(0, tail.size() - 4096);
  }
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(offset)), 0);
  ::close(fd);

  // Central directory offset beyond 4 GiB: 0xFFFFFFFF in the end record, the
  // true one in the ZIP64 end record.
  EXPECT_EQ(ReadLittleEndian(tail, tail.size() - 6, 4), 0xFFFFFFFFu);
  const std::uint64_t centralOffset = ReadLittleEndian(tail, tail.size() - 98 + 48, 8);
  EXPECT_EQ(centralOffset, (30 + 9 + 5 + 16) + (30 + 7 + kBig + 24) + (30 + 9 + 5 + 24));

  // unzip tests the two small entries (their CRCs, and "after.txt" through
  // its 64-bit offset); Python reads "after.txt" back; all list the three.
  Testing::ExpectZipAcceptedByReaders(path, {"small.txt", "big.bin", "after.txt"}, false, {"small.txt", "after.txt"});
  std::string output;
  const std::string python = Testing::PythonCommand() +
                             " -c 'import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); i = z.getinfo(\"big.bin\"); "
                             "print(z.read(\"after.txt\").decode(), i.file_size, i.CRC)' " +
                             Testing::ShellQuote(path);
  ASSERT_EQ(Testing::RunCommand(python, output), 0) << output;
  EXPECT_EQ(output, "world 4294967299 " + std::to_string(ExpectedZeroCrc(kBig)) + "\n");
}

#endif  // !defined(__SANITIZE_THREAD__)

}  // namespace
}  // namespace ArchiveServer
