#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <utility>

#include "platform/kelvet/crypto.h"
#include "platform/kelvet/kelvet_test_util.h"

using namespace KelvetTest;

namespace {

// Every case runs on a plain and on an encrypted archive.
class StreamsTest : public EngineTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    w_ = Open(AR_MODE_APPEND);
    if (GetParam()) {
      Kelvet::SetKeyDerivationCost(1024);
      ASSERT_EQ(remote_archive_encr_set_alg(*w_, AR_ENCR_AES256_GCM), 0);
      ASSERT_EQ(remote_archive_encr_set_passwd(*w_, "id", "pw"), 0);
      Kelvet::SetKeyDerivationCost(32768);
    }
    CreateSlice(*w_, AR_SLICE_FULL);
    ar_key k = Key("item");
    ASSERT_EQ(remote_archive_item_add(*w_, &k, 0, &item_.i), 0);
    ASSERT_EQ(remote_archive_item_get_write_stream(item_, 3, &stream_.s), 0);
  }
  void Write(uint64_t offset, const std::string& data) {
    ASSERT_EQ(remote_archive_stream_write(stream_, offset, data.data(), data.size(), 0), 0);
  }
  std::string Read(uint64_t offset, uint32_t count) {
    std::string out(count, '?');
    uint32_t done = 0;
    EXPECT_EQ(remote_archive_stream_read(stream_, offset, out.data(), count, &done), 0);
    out.resize(done);
    return out;
  }
  // Completes the item, commits, and opens the archive again for reading
  // (with its password when it is encrypted).
  std::unique_ptr<ArchiveHandle> CommitAndReopen() {
    EXPECT_EQ(remote_archive_item_complete(item_), 0);
    Commit(*w_);
    auto r = Open(AR_MODE_READONLY);
    if (GetParam()) {
      EXPECT_EQ(remote_archive_encr_use_passwd(*r, "id", "pw", 1), 0);
    }
    return r;
  }
  std::unique_ptr<ArchiveHandle> w_;
  ItemHandle item_;
  StreamHandle stream_;
};

// A model of a stream: what writing `length` random letters at `offset` makes
// of it; gives the letters.
std::string WriteToModel(std::string& model, std::mt19937_64& rng, uint64_t offset, uint64_t length) {
  std::string data(length, '\0');
  for (char& c : data) c = static_cast<char>('a' + rng() % 26);
  if (model.size() < offset + length) model.resize(offset + length, '\0');
  model.replace(offset, length, data);
  return data;
}

TEST_P(StreamsTest, RangesWithAHoleReadBackInPieces) {
  Write(0, "abcd");
  Write(10, "efgh");
  uint64_t size = 0;
  ASSERT_EQ(remote_archive_stream_get_size(stream_, &size), 0);
  EXPECT_EQ(size, 14u);
  EXPECT_EQ(Get(*w_, "item", 1, 3), std::string("abcd\0\0\0\0\0\0efgh", 14));
  // Read through a read stream, in pieces that cross the hole and the end.
  ar_key k = Key("item");
  ItemHandle found;
  ASSERT_EQ(remote_archive_item_query(*w_, &k, 1, &found.i), 0);
  StreamHandle r;
  ASSERT_EQ(remote_archive_item_get_read_stream(found, 3, &r.s), 0);
  char buf[6];
  uint32_t done = 0;
  ASSERT_EQ(remote_archive_stream_read(r, 2, buf, 6, &done), 0);
  EXPECT_EQ(std::string(buf, done), std::string("cd\0\0\0\0", 6));
  ASSERT_EQ(remote_archive_stream_read(r, 11, buf, 6, &done), 0);
  EXPECT_EQ(std::string(buf, done), "fgh");
  ASSERT_EQ(remote_archive_stream_read(r, 14, buf, 6, &done), 0);
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(remote_archive_stream_write(r, 0, "x", 1, 0), AR_ERR_READONLY);
}

TEST_P(StreamsTest, WritesNeverTruncateAndSetSizeCutsAndExtends) {
  Write(0, "0123456789");
  Write(2, "ab");  // inside: size stays
  EXPECT_EQ(Read(0, 100), "01ab456789");
  ASSERT_EQ(remote_archive_stream_set_size(stream_, 4), 0);
  EXPECT_EQ(Read(0, 100), "01ab");
  ASSERT_EQ(remote_archive_stream_set_size(stream_, 8), 0);
  EXPECT_EQ(Read(0, 100), std::string("01ab\0\0\0\0", 8));  // cut bytes do not come back
  ASSERT_EQ(remote_archive_stream_set_size(stream_, 0), 0);
  EXPECT_EQ(Read(0, 100), "");
  Write(3, "");
  EXPECT_EQ(Read(0, 100), "");
}

// A binary uploaded in pieces, each through a stream of its own (one request
// each): a piece that continues a stored chunk, one that leaves a gap in it,
// one that rewrites its middle, small pieces and large ones.
TEST_P(StreamsTest, PiecesThroughAStreamEachMatchAModel) {
  remote_archive_stream_close(std::exchange(stream_.s, nullptr));
  const uint64_t chunk = AR_CHUNK_SIZE;
  std::mt19937_64 rng(7);
  std::string model;
  auto piece = [&](uint64_t offset, uint64_t length, uint64_t declaredSize = 0) {
    const std::string data = WriteToModel(model, rng, offset, length);
    StreamHandle own;
    ASSERT_EQ(remote_archive_item_get_write_stream(item_, 3, &own.s), 0);
    ASSERT_EQ(remote_archive_stream_write(own, offset, data.data(), data.size(), 0), 0);
    if (declaredSize) {
      ASSERT_EQ(remote_archive_stream_set_size(own, declaredSize), 0);
    }
  };
  piece(0, chunk / 4, chunk);  // the first piece declares the whole size, as a phone's does
  for (uint64_t at = chunk / 4; at < chunk; at += chunk / 4) piece(at, chunk / 4);  // one chunk in quarters
  // The data file holds the chunk once: a plain one grew where it was, a
  // sealed one was stored when it was full.
  const uint64_t stored = chunk + (GetParam() ? Kelvet::Cipher::kOverhead : 0);
  const std::string dataFile = dir_.Path() + "/a.orkx-data";
  EXPECT_EQ(std::filesystem::file_size(dataFile), stored);
  for (uint64_t at = 5 * chunk; at < 6 * chunk; at += chunk / 4) piece(at, chunk / 4);  // no size declared
  EXPECT_EQ(std::filesystem::file_size(dataFile), 2 * stored);
  piece(chunk, 300);            // a small start
  piece(chunk + 300, 70000);    // continued, past a small piece
  piece(chunk + 80000, 5000);   // a gap inside the chunk
  piece(chunk + 100, 200);      // the middle rewritten
  piece(chunk + 85000, chunk);  // to the next chunk
  piece(3 * chunk, 1000);       // a chunk begun
  piece(3 * chunk, chunk);      // replaced whole
  piece(3 * chunk + 500, 100);  // and rewritten in the middle: the whole chunk is its base
  EXPECT_EQ(Get(*w_, "item", 1, 3), model);
  auto r = CommitAndReopen();
  EXPECT_EQ(Get(*r, "item", 1, 3), model);
}

// The next piece of an upload goes on with the chunk that the piece before
// stored from the bytes that piece's stream held, not from the data file. To
// show it, the data file's copy is spoiled behind the engine's back: the chunk
// is still whole after the next piece rewrites part of it (stored anew).
TEST_P(StreamsTest, AChunkGoesOnFromTheBytesTheStreamBeforeHeld) {
  remote_archive_stream_close(std::exchange(stream_.s, nullptr));
  std::mt19937_64 rng(11);
  std::string model;
  auto piece = [&](uint64_t offset, uint64_t length) {
    const std::string data = WriteToModel(model, rng, offset, length);
    StreamHandle own;
    ASSERT_EQ(remote_archive_item_get_write_stream(item_, 3, &own.s), 0);
    ASSERT_EQ(remote_archive_stream_write(own, offset, data.data(), data.size(), 0), 0);
  };
  piece(0, 300000);
  const std::string dataFile = dir_.Path() + "/a.orkx-data";
  {
    std::fstream file(dataFile, std::ios::in | std::ios::out | std::ios::binary);
    const std::string spoiled(std::filesystem::file_size(dataFile), 'Z');
    file.write(spoiled.data(), static_cast<std::streamsize>(spoiled.size()));
    ASSERT_TRUE(file.good());
  }
  piece(100, 200);
  piece(300000, 50000);
  EXPECT_TRUE(SameBytes(Get(*w_, "item", 1, 3), model));
}

// A read stream describes the size its stream had when it was opened, also
// after later writes (which its size query follows); a write stream
// describes none.
TEST_P(StreamsTest, AReadStreamDescribesItsSizeAtItsOpen) {
  EXPECT_EQ(remote_archive_stream_described_size(stream_), 0u);
  EXPECT_EQ(remote_archive_stream_described_size(nullptr), 0u);
  Write(0, std::string(1500000, 'a'));
  StreamHandle early;
  ASSERT_EQ(remote_archive_item_get_read_stream(item_, 3, &early.s), 0);
  EXPECT_EQ(remote_archive_stream_described_size(early), 1500000u);
  Write(1500000, "more");
  uint64_t size = 0;
  ASSERT_EQ(remote_archive_stream_get_size(early, &size), 0);
  EXPECT_EQ(size, 1500004u);
  EXPECT_EQ(remote_archive_stream_described_size(early), 1500000u);
  remote_archive_stream_close(std::exchange(early.s, nullptr));
  remote_archive_stream_close(std::exchange(stream_.s, nullptr));

  auto r = CommitAndReopen();
  ar_key k = Key("item");
  ItemHandle item;
  ASSERT_EQ(remote_archive_item_query(*r, &k, 1, &item.i), 0);
  StreamHandle committed;
  ASSERT_EQ(remote_archive_item_get_read_stream(item, 3, &committed.s), 0);
  EXPECT_EQ(remote_archive_stream_described_size(committed), 1500004u);
}

// What a piece leaves of a partly filled chunk, stored or still buffered, is
// read back, listed with its size and committed; deleting its item forgets
// it, also when the next item added takes the same content number.
TEST_P(StreamsTest, APartlyFilledChunkIsReadListedCommittedOrForgottenWithItsItem) {
  remote_archive_stream_close(std::exchange(stream_.s, nullptr));
  std::mt19937_64 rng(5);
  std::string model;
  // A piece of an upload; the first declares the whole size.
  auto piece = [&](const std::string& key, std::string& into, uint64_t offset, uint64_t length,
                   uint64_t declaredSize = 0) {
    const std::string data = WriteToModel(into, rng, offset, length);
    ar_key k = Key(key);
    ItemHandle item;
    ASSERT_EQ(remote_archive_item_add(*w_, &k, 0, &item.i), 0);
    StreamHandle own;
    ASSERT_EQ(remote_archive_item_get_write_stream(item, 3, &own.s), 0);
    ASSERT_EQ(remote_archive_stream_write(own, offset, data.data(), data.size(), 0), 0);
    if (declaredSize) {
      ASSERT_EQ(remote_archive_stream_set_size(own, declaredSize), 0);
      into.resize(std::max<uint64_t>(into.size(), declaredSize), '\0');
    }
  };
  piece("item", model, 0, 300000, 450000);
  EXPECT_TRUE(SameBytes(Get(*w_, "item", 1, 3), model));
  piece("item", model, 300000, 100000);
  uint64_t size = 0;
  {
    ar_key k = Key("item");
    ItemHandle found;
    ASSERT_EQ(remote_archive_item_query(*w_, &k, 1, &found.i), 0);
    StreamHandle in;
    ASSERT_EQ(remote_archive_item_get_read_stream(found, 3, &in.s), 0);
    ASSERT_EQ(remote_archive_stream_get_size(in, &size), 0);
  }
  EXPECT_EQ(size, model.size());
  piece("item", model, 400000, 50000);
  EXPECT_EQ(Children(*w_, "", 1), (std::vector<std::string>{"item"}));

  std::string gone, other;
  piece("gone", gone, 0, 200000, 400000);
  ar_key k = Key("gone");
  ASSERT_EQ(remote_archive_item_del(*w_, &k, 0), 0);
  piece("other", other, 0, 1000);
  auto r = CommitAndReopen();
  EXPECT_TRUE(SameBytes(Get(*r, "item", 1, 3), model));
  EXPECT_TRUE(SameBytes(Get(*r, "other", 1, 3), other));
  EXPECT_EQ(Get(*r, "gone", 1, 3), "<missing>");
}

// Writes of every size and alignment around chunk boundaries, compared with a
// model, both through the writer's handle and after reopening.
TEST_P(StreamsTest, RandomWritesAcrossChunksMatchAModel) {
  std::mt19937_64 rng(42);
  const uint64_t chunk = AR_CHUNK_SIZE;
  std::string model;
  auto write = [&](uint64_t offset, uint64_t length) { Write(offset, WriteToModel(model, rng, offset, length)); };
  write(0, chunk);                      // one whole chunk
  write(chunk - 5, 10);                 // across the boundary
  write(3 * chunk + 7, 2 * chunk + 1);  // after a hole, unaligned
  for (int i = 0; i < 30; ++i) write(rng() % (6 * chunk), 1 + rng() % 70000);
  write(2 * chunk, chunk);  // whole chunk over a hole
  EXPECT_EQ(Get(*w_, "item", 1, 3), model);
  ASSERT_EQ(remote_archive_stream_set_size(stream_, 4 * chunk + 3), 0);
  model.resize(4 * chunk + 3);
  auto r = CommitAndReopen();
  EXPECT_EQ(Get(*r, "item", 1, 3), model);
  // Small reads across chunk boundaries.
  ar_key k = Key("item");
  ItemHandle found;
  ASSERT_EQ(remote_archive_item_query(*r, &k, 1, &found.i), 0);
  StreamHandle in;
  ASSERT_EQ(remote_archive_item_get_read_stream(found, 3, &in.s), 0);
  for (uint64_t at : {uint64_t{0}, chunk - 3, 2 * chunk + 100, 4 * chunk - 1, 4 * chunk + 1}) {
    char buf[7];
    uint32_t done = 0;
    ASSERT_EQ(remote_archive_stream_read(in, at, buf, sizeof buf, &done), 0);
    EXPECT_EQ(std::string(buf, done), model.substr(at, 7)) << at;
  }
}

INSTANTIATE_TEST_SUITE_P(PlainAndEncrypted, StreamsTest, ::testing::Bool());

}  // namespace
