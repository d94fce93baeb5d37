// Bytes of read streams pinned where the data file holds them: what the
// extents hold, when nothing is pinned, and what writers leave alone while a
// pin lasts.
#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/kelvet/crypto.h"
#include "platform/kelvet/engine.h"
#include "platform/kelvet/kelvet_test_util.h"
#include "platform/kelvet/pinned_bytes.h"

using namespace KelvetTest;

namespace {

// Random bytes, other ones for each seed: a byte read from a wrong place shows.
std::string Bytes(size_t size, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string s(size, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

struct ReleasePin {
  void operator()(remote_pinned_bytes* p) const { remote_archive_pinned_release(p); }
};
using Pin = std::unique_ptr<remote_pinned_bytes, ReleasePin>;

std::vector<ar_file_extent> ExtentsOf(const remote_pinned_bytes* p) {
  const ar_file_extent* e = remote_archive_pinned_extents(p);
  return {e, e + remote_archive_pinned_extent_count(p)};
}

// The bytes of the extents, read through the pin's descriptor.
std::string PinnedBytes(const remote_pinned_bytes* p) {
  std::string out;
  for (const ar_file_extent& e : ExtentsOf(p)) {
    std::string part(e.length, '\0');
    EXPECT_EQ(::pread(remote_archive_pinned_descriptor(p), part.data(), part.size(), static_cast<off_t>(e.offset)),
              static_cast<ssize_t>(e.length));
    out += part;
  }
  return out;
}

bool Overlap(const std::vector<ar_file_extent>& a, const std::vector<ar_file_extent>& b) {
  for (const ar_file_extent& x : a)
    for (const ar_file_extent& y : b)
      if (x.offset < y.offset + y.length && y.offset < x.offset + x.length) return true;
  return false;
}

// Whether a write lock over some extent would conflict with a lock of another
// open file description, asked on a description of the file's own.
bool LockedAgainstWriting(const std::string& path, const std::vector<ar_file_extent>& extents) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0) << path;
  bool locked = false;
  for (const ar_file_extent& e : extents) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = static_cast<off_t>(e.offset);
    lock.l_len = static_cast<off_t>(e.length);
    EXPECT_EQ(::fcntl(fd, F_OFD_GETLK, &lock), 0);
    locked = locked || lock.l_type != F_UNLCK;
  }
  ::close(fd);
  return locked;
}

class PinnedBytesTest : public EngineTest {
 protected:
  std::string DataPath(const char* name = "a.orkx") const { return dir_.Path() + "/" + name + "-data"; }

  // Pins bytes of stream 0 of key in the view of slice, through a stream that
  // is closed again before the pin is used; the status into *status, else
  // expected to be 0.
  static Pin PinOf(remote_archive* a, const std::string& key, uint32_t slice, uint64_t offset, uint32_t count,
                   int* status = nullptr) {
    ar_key k = Key(key);
    ItemHandle item;
    EXPECT_EQ(remote_archive_item_query(a, &k, slice, &item.i), 0) << key;
    StreamHandle stream;
    EXPECT_EQ(remote_archive_item_get_read_stream(item, 0, &stream.s), 0) << key;
    remote_pinned_bytes* pinned = nullptr;
    const int rc = remote_archive_stream_pin(stream, offset, count, &pinned);
    if (status) {
      *status = rc;
    } else {
      EXPECT_EQ(rc, 0) << key;
    }
    return Pin(pinned);
  }

  // What one remote_archive_stream_read of the same range gives.
  static std::string ReadOf(remote_archive* a, const std::string& key, uint32_t slice, uint64_t offset,
                            uint32_t count) {
    ar_key k = Key(key);
    ItemHandle item;
    EXPECT_EQ(remote_archive_item_query(a, &k, slice, &item.i), 0) << key;
    StreamHandle stream;
    EXPECT_EQ(remote_archive_item_get_read_stream(item, 0, &stream.s), 0) << key;
    std::string out(count, '?');
    uint32_t done = 0;
    EXPECT_EQ(remote_archive_stream_read(stream, offset, out.data(), count, &done), 0);
    out.resize(done);
    return out;
  }

  // A writer that committed `bytes` as item "old" of slice 1, and a
  // read-only handle.
  std::pair<std::unique_ptr<ArchiveHandle>, std::unique_ptr<ArchiveHandle>> CommitOld(const std::string& bytes) {
    auto w = Open(AR_MODE_APPEND);
    CreateSlice(*w, AR_SLICE_FULL);
    Put(*w, "old", bytes);
    Commit(*w);
    return {std::move(w), Open(AR_MODE_READONLY)};
  }

  // Writes the chunks of data into stream 0 of a new item key from the last
  // to the first, so that the data file holds them in the opposite order.
  static void PutBackwards(remote_archive* a, const std::string& key, const std::string& data) {
    ar_key k = Key(key);
    ItemHandle item;
    ASSERT_EQ(remote_archive_item_add(a, &k, 0, &item.i), 0);
    StreamHandle s;
    ASSERT_EQ(remote_archive_item_get_write_stream(item, 0, &s.s), 0);
    for (uint64_t end = data.size(); end > 0;) {
      const uint64_t begin = (end - 1) / AR_CHUNK_SIZE * AR_CHUNK_SIZE;
      ASSERT_EQ(remote_archive_stream_write(s, begin, data.data() + begin, end - begin, 0), 0);
      end = begin;
    }
    ASSERT_EQ(remote_archive_item_complete(item), 0);
  }
};

TEST_F(PinnedBytesTest, PinnedExtentsHoldTheBytesAReadGives) {
  const uint64_t size = 2 * AR_CHUNK_SIZE + AR_CHUNK_SIZE / 2 + 123;
  const std::string bytes = Bytes(size, 1);
  auto w = Open(AR_MODE_APPEND);
  const uint32_t slice = CreateSlice(*w, AR_SLICE_FULL);
  Put(*w, "forward", bytes);
  PutBackwards(*w, "backward", bytes);
  Commit(*w);
  auto r = Open(AR_MODE_READONLY);

  struct Case {
    const char* key;
    uint64_t offset;
    uint64_t count;
    size_t extents;  // chunks in file order make one range of the file
  };
  const Case cases[] = {
      {"forward", 100, 1000, 1},                     // within a chunk
      {"forward", AR_CHUNK_SIZE - 10, 20, 1},        // across a chunk's end
      {"forward", 0, size + 1000, 1},                // the whole stream, short at its end
      {"forward", size - 50, 1000, 1},               // short at the end
      {"forward", AR_CHUNK_SIZE, AR_CHUNK_SIZE, 1},  // one whole chunk
      {"backward", AR_CHUNK_SIZE - 10, 20, 2},       // the next chunk lies before this one
      {"backward", 0, size, 3},                      // three chunks, last to first in the file
      {"backward", 2 * AR_CHUNK_SIZE + 5, 1000, 1},  // within the last chunk
      {"backward", AR_CHUNK_SIZE + 1, AR_CHUNK_SIZE, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " at " + std::to_string(c.offset) + ", " + std::to_string(c.count));
    const uint32_t count = static_cast<uint32_t>(c.count);
    const std::string read = ReadOf(*r, c.key, slice, c.offset, count);
    ASSERT_TRUE(SameBytes(read, bytes.substr(c.offset, c.count)));
    Pin pin = PinOf(*r, c.key, slice, c.offset, count);
    ASSERT_NE(pin, nullptr);
    EXPECT_TRUE(SameBytes(PinnedBytes(pin.get()), read));
    const std::vector<ar_file_extent> extents = ExtentsOf(pin.get());
    EXPECT_EQ(extents.size(), c.extents);
    for (size_t i = 1; i < extents.size(); ++i)
      EXPECT_NE(extents[i - 1].offset + extents[i - 1].length, extents[i].offset) << "adjacent ranges not merged";
    const int fd = remote_archive_pinned_descriptor(pin.get());
    EXPECT_EQ(::fcntl(fd, F_GETFL) & O_ACCMODE, O_RDONLY);
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  }
}

// Bytes the file does not hold as they are give no pin (and status 0): the
// caller reads them instead.
TEST_F(PinnedBytesTest, HolesAndTheEndGiveNoPin) {
  auto w = Open(AR_MODE_APPEND);
  const uint32_t slice = CreateSlice(*w, AR_SLICE_FULL);
  const std::string head = Bytes(1000, 2), tail = Bytes(1000, 3);
  {
    // Chunk 0 holds 1000 bytes, chunk 1 is missing, chunk 2 holds 1000 bytes.
    ar_key k = Key("holey");
    ItemHandle item;
    ASSERT_EQ(remote_archive_item_add(*w, &k, 0, &item.i), 0);
    StreamHandle s;
    ASSERT_EQ(remote_archive_item_get_write_stream(item, 0, &s.s), 0);
    ASSERT_EQ(remote_archive_stream_write(s, 0, head.data(), head.size(), 0), 0);
    ASSERT_EQ(remote_archive_stream_write(s, 2 * AR_CHUNK_SIZE, tail.data(), tail.size(), 0), 0);
    ASSERT_EQ(remote_archive_item_complete(item), 0);
  }
  {
    // 100 bytes stored, 5000 the size.
    ar_key k = Key("cut");
    ItemHandle item;
    ASSERT_EQ(remote_archive_item_add(*w, &k, 0, &item.i), 0);
    StreamHandle s;
    ASSERT_EQ(remote_archive_item_get_write_stream(item, 0, &s.s), 0);
    ASSERT_EQ(remote_archive_stream_write(s, 0, head.data(), 100, 0), 0);
    ASSERT_EQ(remote_archive_stream_set_size(s, 5000), 0);
    ASSERT_EQ(remote_archive_item_complete(item), 0);
  }
  Commit(*w);
  auto r = Open(AR_MODE_READONLY);

  const uint64_t end = 2 * AR_CHUNK_SIZE + 1000;
  struct Case {
    const char* key;
    uint64_t offset;
    uint32_t count;
    bool pinned;
  };
  const Case cases[] = {
      {"holey", 0, 1000, true},
      {"holey", 0, 1001, false},  // one byte past the chunk's stored bytes
      {"holey", 999, 2, false},
      {"holey", AR_CHUNK_SIZE + 5, 10, false},  // a missing chunk
      {"holey", 500, 2 * AR_CHUNK_SIZE, false},
      {"holey", 2 * AR_CHUNK_SIZE, 5000, true},  // short at the end
      {"holey", end - 1, 1, true},
      {"holey", end, 10, false},  // at the end
      {"holey", end + AR_CHUNK_SIZE, 10, false},
      {"holey", 0, 0, false},  // nothing asked
      {"cut", 0, 100, true},
      {"cut", 50, 100, false},
      {"cut", 4000, 100, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " at " + std::to_string(c.offset) + ", " + std::to_string(c.count));
    int status = -1;
    Pin pin = PinOf(*r, c.key, slice, c.offset, c.count, &status);
    EXPECT_EQ(status, 0);
    ASSERT_EQ(pin != nullptr, c.pinned);
    if (pin) {
      EXPECT_TRUE(SameBytes(PinnedBytes(pin.get()), ReadOf(*r, c.key, slice, c.offset, c.count)));
    }
  }
}

// A handle open for writing and an encrypted archive give no pin; the bytes
// are read as ever. Bad arguments and a closed handle fail as reads do.
TEST_F(PinnedBytesTest, HandlesThatCannotPinGiveNone) {
  const std::string bytes = Bytes(AR_CHUNK_SIZE + 10, 4);
  struct Case {
    const char* file;
    bool encrypted;
    int mode;  // of the handle that pins
    bool pins;
  };
  const Case cases[] = {
      {"plain.orkx", false, AR_MODE_APPEND, true},  // committed bytes
      {"sealed.orkx", true, AR_MODE_READONLY, false},
      {"plain.orkx", false, AR_MODE_READONLY, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " mode " + std::to_string(c.mode));
    auto w = Open(AR_MODE_APPEND, nullptr, c.file);
    if (c.encrypted) {
      Kelvet::SetKeyDerivationCost(1024);
      ASSERT_EQ(remote_archive_encr_set_alg(*w, AR_ENCR_AES256_GCM), 0);
      ASSERT_EQ(remote_archive_encr_set_passwd(*w, "id", "pw"), 0);
      Kelvet::SetKeyDerivationCost(32768);
    }
    const uint32_t slice = CreateSlice(*w, AR_SLICE_FULL);
    Put(*w, "item", bytes);
    Commit(*w);
    std::unique_ptr<ArchiveHandle> other;
    if (c.mode == AR_MODE_READONLY) {
      other = Open(AR_MODE_READONLY, nullptr, c.file);
      if (c.encrypted) {
        ASSERT_EQ(remote_archive_encr_use_passwd(*other, "id", "pw", 1), 0);
      }
    }
    remote_archive* a = other ? *other : *w;
    Pin pin = PinOf(a, "item", slice, 0, static_cast<uint32_t>(bytes.size()));
    EXPECT_EQ(pin != nullptr, c.pins);
    if (pin) {
      EXPECT_TRUE(SameBytes(PinnedBytes(pin.get()), bytes));
    }
    EXPECT_TRUE(SameBytes(ReadOf(a, "item", slice, 0, static_cast<uint32_t>(bytes.size())), bytes));

    ar_key k = Key("item");
    ItemHandle item;
    ASSERT_EQ(remote_archive_item_query(a, &k, slice, &item.i), 0);
    StreamHandle stream;
    ASSERT_EQ(remote_archive_item_get_read_stream(item, 0, &stream.s), 0);
    remote_pinned_bytes* out = nullptr;
    EXPECT_EQ(remote_archive_stream_pin(stream, 0, 10, nullptr), AR_ERR_INVALID);
    EXPECT_EQ(remote_archive_stream_pin(nullptr, 0, 10, &out), AR_ERR_INVALID);
    ASSERT_EQ(remote_archive_close(a), 0);
    EXPECT_EQ(remote_archive_stream_pin(stream, 0, 10, &out), AR_ERR_STATE);
    EXPECT_EQ(out, nullptr);
  }
}

// A writer pins its committed bytes, but not those its open batch appended:
// an undone batch writes over them without a look for pins.
TEST_F(PinnedBytesTest, AWriterPinsNoBytesItsOpenBatchAppended) {
  const std::string committed = Bytes(AR_CHUNK_SIZE + 10, 6), fresh = Bytes(4096, 7);
  auto w = Open(AR_MODE_APPEND);
  const uint32_t first = CreateSlice(*w, AR_SLICE_FULL);
  Put(*w, "committed", committed);
  Commit(*w);
  const uint32_t second = CreateSlice(*w, AR_SLICE_FULL);
  Put(*w, "fresh", fresh);
  Pin pin = PinOf(*w, "committed", first, 0, static_cast<uint32_t>(committed.size()));
  ASSERT_NE(pin, nullptr);
  EXPECT_TRUE(SameBytes(PinnedBytes(pin.get()), committed));
  EXPECT_EQ(PinOf(*w, "fresh", second, 0, static_cast<uint32_t>(fresh.size())), nullptr);
  EXPECT_TRUE(SameBytes(ReadOf(*w, "fresh", second, 0, static_cast<uint32_t>(fresh.size())), fresh));
  // Once the batch is committed, they are settled too.
  Commit(*w);
  EXPECT_NE(PinOf(*w, "fresh", second, 0, static_cast<uint32_t>(fresh.size())), nullptr);
}

// The process holds a bounded number of pins; beyond it a pin gives none,
// until one is released.
TEST_F(PinnedBytesTest, PinsBeyondTheProcesssBoundGiveNone) {
  const std::string bytes = Bytes(4096, 9);
  auto w = Open(AR_MODE_APPEND);
  const uint32_t slice = CreateSlice(*w, AR_SLICE_FULL);
  Put(*w, "item", bytes);
  Commit(*w);
  const unsigned previous = Kelvet::SetPinLimit(2);
  Pin first = PinOf(*w, "item", slice, 0, 100), second = PinOf(*w, "item", slice, 100, 100);
  EXPECT_NE(first, nullptr);
  EXPECT_NE(second, nullptr);
  EXPECT_EQ(PinOf(*w, "item", slice, 200, 100), nullptr);
  first.reset();
  Pin third = PinOf(*w, "item", slice, 200, 100);
  ASSERT_NE(third, nullptr);
  EXPECT_TRUE(SameBytes(PinnedBytes(third.get()), bytes.substr(200, 100)));
  EXPECT_EQ(Kelvet::SetPinLimit(previous), 2u);
}

// A freed range that a reader still sends from is neither given back nor
// written while the pin lasts; released, it is written again.
TEST_F(PinnedBytesTest, FreedRangesStayAsTheyAreWhilePinned) {
  const uint64_t size = 2 * AR_CHUNK_SIZE + 4096;
  const std::string old = Bytes(size, 5);
  auto [w, r] = CommitOld(old);
  Pin pin = PinOf(*r, "old", 1, 0, static_cast<uint32_t>(size));
  ASSERT_NE(pin, nullptr);
  const std::vector<ar_file_extent> pinned = ExtentsOf(pin.get());

  // The removal frees the chunks in a durable change: their ranges are ready
  // at once, and given back after it.
  ASSERT_EQ(remote_archive_slice_rm(*w, 1), 0);
  EXPECT_TRUE(SameBytes(PinnedBytes(pin.get()), old));
  // A process's first open of the data file gives ready ranges back again.
  w.reset();
  Kelvet::ForgetDataFileOpens();
  w = Open(AR_MODE_APPEND);
  EXPECT_TRUE(SameBytes(PinnedBytes(pin.get()), old));

  // New chunks that the freed range would hold go elsewhere.
  const uint32_t second = CreateSlice(*w, AR_SLICE_FULL);
  const std::string fresh = Bytes(size, 6);
  Put(*w, "new", fresh);
  Commit(*w);
  EXPECT_TRUE(SameBytes(PinnedBytes(pin.get()), old));
  EXPECT_TRUE(SameBytes(Get(*r, "new", second), fresh));
  {
    Pin other = PinOf(*r, "new", second, 0, static_cast<uint32_t>(size));
    ASSERT_NE(other, nullptr);
    EXPECT_FALSE(Overlap(ExtentsOf(other.get()), pinned));
  }

  pin.reset();
  const uint32_t third = CreateSlice(*w, AR_SLICE_DIFF);
  const std::string again = Bytes(size, 7);
  Put(*w, "again", again);
  Commit(*w);
  EXPECT_TRUE(SameBytes(Get(*r, "again", third), again));
  EXPECT_TRUE(SameBytes(Get(*r, "new", third), fresh));
  Pin reused = PinOf(*r, "again", third, 0, static_cast<uint32_t>(size));
  ASSERT_NE(reused, nullptr);
  EXPECT_TRUE(Overlap(ExtentsOf(reused.get()), pinned));
}

// A chunk written piece by piece grows in place into the free range after it,
// but not over pinned bytes there: it moves instead.
TEST_F(PinnedBytesTest, AChunkDoesNotGrowOverPinnedBytes) {
  const std::string old = Bytes(AR_CHUNK_SIZE, 8);
  auto [w, r] = CommitOld(old);
  Pin pin = PinOf(*r, "old", 1, AR_CHUNK_SIZE / 2, AR_CHUNK_SIZE / 2);  // the chunk's second half
  ASSERT_NE(pin, nullptr);
  ASSERT_EQ(remote_archive_slice_rm(*w, 1), 0);

  const uint32_t slice = CreateSlice(*w, AR_SLICE_FULL);
  const std::string photo = Bytes(AR_CHUNK_SIZE, 9);
  const uint64_t piece = AR_CHUNK_SIZE / 4;
  ar_key k = Key("photo");
  ItemHandle item;
  ASSERT_EQ(remote_archive_item_add(*w, &k, 0, &item.i), 0);
  for (uint64_t at = 0; at < photo.size(); at += piece) {
    StreamHandle stream;  // a stream per piece, as requests write them
    ASSERT_EQ(remote_archive_item_get_write_stream(item, 0, &stream.s), 0);
    ASSERT_EQ(remote_archive_stream_write(stream, at, photo.data() + at, piece, 0), 0);
    ASSERT_EQ(remote_archive_stream_close(std::exchange(stream.s, nullptr)), 0);
    EXPECT_TRUE(SameBytes(PinnedBytes(pin.get()), old.substr(AR_CHUNK_SIZE / 2))) << at;
  }
  ASSERT_EQ(remote_archive_item_complete(item), 0);
  Commit(*w);
  EXPECT_TRUE(SameBytes(Get(*r, "photo", slice), photo));
  Pin stored = PinOf(*r, "photo", slice, 0, AR_CHUNK_SIZE);
  ASSERT_NE(stored, nullptr);
  EXPECT_FALSE(Overlap(ExtentsOf(stored.get()), ExtentsOf(pin.get())));
}

// A pin outlives the stream, item and archive handles; its locks last until
// it is released, on any thread.
TEST_F(PinnedBytesTest, APinOutlivesItsHandles) {
  const std::string bytes = Bytes(AR_CHUNK_SIZE + 10, 10);
  {
    auto w = Open(AR_MODE_APPEND);
    CreateSlice(*w, AR_SLICE_FULL);
    Put(*w, "item", bytes);
    Commit(*w);
  }
  auto r = Open(AR_MODE_READONLY);
  Pin pin = PinOf(*r, "item", 1, 0, static_cast<uint32_t>(bytes.size()));
  ASSERT_NE(pin, nullptr);
  const std::vector<ar_file_extent> extents = ExtentsOf(pin.get());
  ASSERT_EQ(remote_archive_close(*r), 0);
  r.reset();

  EXPECT_TRUE(SameBytes(PinnedBytes(pin.get()), bytes));
  EXPECT_TRUE(LockedAgainstWriting(DataPath(), extents));
  std::thread([p = pin.release()] { remote_archive_pinned_release(p); }).join();
  EXPECT_FALSE(LockedAgainstWriting(DataPath(), extents));

  EXPECT_EQ(remote_archive_pinned_descriptor(nullptr), -1);
  EXPECT_EQ(remote_archive_pinned_extent_count(nullptr), 0u);
  EXPECT_EQ(remote_archive_pinned_extents(nullptr), nullptr);
  remote_archive_pinned_release(nullptr);
}

}  // namespace
