#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/kelvet/engine.h"
#include "platform/kelvet/kelvet_test_util.h"

using namespace KelvetTest;

namespace {

class SliceRemovalTest : public EngineTest {
 protected:
  void SetUp() override { w_ = Open(AR_MODE_APPEND); }
  remote_archive* W() { return *w_; }
  std::vector<uint32_t> Numbers() {
    std::vector<uint32_t> out;
    ar_slice_list list{};
    for (int rc = remote_archive_slice_list_start(W(), &list, 0); rc > 0; rc = remote_archive_slice_list_next(&list))
      out.push_back(list.current.number);
    remote_archive_slice_list_release(&list);
    return out;
  }
  // Every visible key of slice with its content.
  std::map<std::string, std::string> View(uint32_t slice) {
    std::map<std::string, std::string> view;
    for (const std::string& k : Children(W(), "d/", slice)) view[k] = Get(W(), k, slice);
    return view;
  }
  std::unique_ptr<ArchiveHandle> w_;
};

// Removing any slice of a chain full, diff, diff, full, diff leaves every
// other slice's view byte-exact.
TEST_F(SliceRemovalTest, LaterSlicesKeepTheirContent) {
  struct Step {
    uint8_t type;
    std::vector<std::pair<std::string, std::string>> puts;
    std::vector<std::string> deletes;
    std::vector<std::string> refs;
  };
  const std::vector<Step> steps = {
      {AR_SLICE_FULL, {{"d/a", "a1"}, {"d/b", "b1"}, {"d/c", std::string(AR_CHUNK_SIZE + 5, 'c')}}, {}, {}},
      {AR_SLICE_DIFF, {{"d/a", "a2"}, {"d/e", "e2"}}, {"d/b"}, {}},
      {AR_SLICE_DIFF, {{"d/f", "f3"}}, {"d/e"}, {}},
      {AR_SLICE_FULL, {{"d/g", "g4"}}, {}, {"d/c", "d/f"}},
      {AR_SLICE_DIFF, {{"d/g", "g5"}}, {}, {}},
  };
  for (uint32_t removed = 1; removed <= steps.size(); ++removed) {
    SCOPED_TRACE("removing slice " + std::to_string(removed));
    std::string name = "r" + std::to_string(removed) + ".orkx";
    int rc = 0;
    auto h = Open(AR_MODE_APPEND, &rc, name.c_str());
    ASSERT_EQ(rc, 0);
    std::swap(h, w_);
    for (const Step& step : steps) {
      uint32_t n = CreateSlice(W(), step.type);
      for (auto& [k, v] : step.puts) Put(W(), k, v);
      for (auto& k : step.deletes) {
        ar_key key = Key(k);
        ASSERT_EQ(remote_archive_item_del(W(), &key, 1), 0);
      }
      for (auto& k : step.refs) {
        ar_key key = Key(k);
        ASSERT_EQ(remote_archive_item_add_ref(W(), &key, n - 1, 1), 0);
      }
      Commit(W());
    }
    std::map<uint32_t, std::map<std::string, std::string>> before;
    for (uint32_t s = 1; s <= steps.size(); ++s) before[s] = View(s);
    ASSERT_EQ(remote_archive_slice_rm(W(), removed), 0);
    EXPECT_EQ(remote_archive_slice_rm(W(), removed), AR_ERR_NOT_FOUND);
    for (uint32_t s = removed + 1; s <= steps.size(); ++s) EXPECT_EQ(View(s), before[s]) << "slice " << s;
    for (uint32_t s = 1; s < removed; ++s) EXPECT_EQ(View(s), before[s]) << "slice " << s;
    // A reader sees the same.
    auto r = Open(AR_MODE_READONLY, &rc, name.c_str());
    for (uint32_t s = removed + 1; s <= steps.size(); ++s)
      for (auto& [k, v] : before[s]) EXPECT_EQ(Get(*r, k, s), v) << k << "@" << s;
    std::swap(h, w_);
  }
}

// The slice that read over a removed one drops its deletions that the view
// under it no longer answers for (they hide nothing, and a listing of deleted
// items would find no version before them to read), and keeps the others.
// What every slice shows stays as it was.
TEST_F(SliceRemovalTest, TheNextSliceDropsOnlyTheDeletionsThatHideNothing) {
  struct Step {
    uint8_t type;
    std::vector<std::string> puts;
    std::vector<std::string> deletes;
    bool commit = true;
  };
  const struct Case {
    const char* name;
    std::vector<Step> steps;
    uint32_t removed;
    uint32_t listed;
    std::vector<std::string> deletedAfter;  // what a listing with deletions shows of `listed`
  } cases[] = {
      {"the deleted key was only in the removed slice",
       {{AR_SLICE_FULL, {"d/a", "d/b"}, {}}, {AR_SLICE_DIFF, {"d/c"}, {"d/a"}}},
       1,
       2,
       {"d/b", "d/c"}},
      {"an older full slice still holds the deleted key",
       {{AR_SLICE_FULL, {"d/a"}, {}}, {AR_SLICE_FULL, {"d/a", "d/b"}, {}}, {AR_SLICE_DIFF, {}, {"d/a"}}},
       2,
       3,
       {"d/a(deleted@3)", "d/b"}},
      {"the next slice is still open",
       {{AR_SLICE_FULL, {"d/a", "d/b"}, {}}, {AR_SLICE_DIFF, {}, {"d/a"}, false}},
       1,
       2,
       {"d/b"}},
      {"a middle slice held the deleted key",
       {{AR_SLICE_FULL, {"d/b"}, {}}, {AR_SLICE_DIFF, {"d/a"}, {}}, {AR_SLICE_DIFF, {}, {"d/a"}}},
       2,
       3,
       {"d/b"}},
      {"the slice below the removed one holds the deleted key",
       {{AR_SLICE_FULL, {"d/a", "d/b"}, {}}, {AR_SLICE_DIFF, {"d/a"}, {}}, {AR_SLICE_DIFF, {}, {"d/a"}}},
       2,
       3,
       {"d/a(deleted@3)", "d/b"}},
      {"only a slice outside the view below holds the deleted key",
       {{AR_SLICE_FULL, {"d/a"}, {}},
        {AR_SLICE_FULL, {"d/b"}, {}},
        {AR_SLICE_DIFF, {"d/a"}, {}},
        {AR_SLICE_DIFF, {}, {"d/a"}}},
       3,
       4,
       {"d/b"}},
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int rc = 0;
    auto h = Open(AR_MODE_APPEND, &rc, ("dead" + std::to_string(++number) + ".orkx").c_str());
    ASSERT_EQ(rc, 0);
    std::swap(h, w_);
    for (const Step& step : c.steps) {
      CreateSlice(W(), step.type);
      for (const std::string& k : step.puts) Put(W(), k, k + " bytes");
      for (const std::string& k : step.deletes) {
        ar_key key = Key(k);
        ASSERT_EQ(remote_archive_item_del(W(), &key, 1), 0);
      }
      if (step.commit) Commit(W());
    }
    const std::map<std::string, std::string> view = View(c.listed);
    ASSERT_EQ(remote_archive_slice_rm(W(), c.removed), 0);
    EXPECT_EQ(View(c.listed), view);
    EXPECT_EQ(Children(W(), "d/", c.listed, AR_LIST_SHOW_DELETED), c.deletedAfter);
    std::swap(h, w_);
  }
}

// A phone that keeps its last two backups and deletes what it took two
// backups before: the deletions do not pile up in the oldest kept slice.
TEST_F(SliceRemovalTest, DeletionsDoNotPileUpOverManyBackups) {
  std::vector<uint32_t> kept;
  for (int round = 0; round < 40; ++round) {
    kept.push_back(CreateSlice(W(), round == 0 ? AR_SLICE_FULL : AR_SLICE_DIFF));
    Put(W(), "d/k" + std::to_string(round), "v");
    if (round >= 2) {
      const std::string old = "d/k" + std::to_string(round - 2);  // the key points into it
      ar_key key = Key(old);
      ASSERT_EQ(remote_archive_item_del(W(), &key, 1), 0);
    }
    Commit(W());
    while (kept.size() > 2) {
      ASSERT_EQ(remote_archive_slice_rm(W(), kept.front()), 0);
      kept.erase(kept.begin());
    }
  }
  EXPECT_EQ(Children(W(), "d/", kept.back()), (std::vector<std::string>{"d/k38", "d/k39"}));
  // The newest slice's own deletion and the one its full base still shows.
  EXPECT_EQ(Children(W(), "d/", kept.back(), AR_LIST_SHOW_DELETED),
            (std::vector<std::string>{"d/k37(deleted@40)", "d/k38", "d/k39"}));
}

// An archive that an older build left with deletions hiding nothing (its
// removal kept a deletion whose deleted version went): a process's first
// writer of the file drops them, later opens leave the file alone.
TEST_F(SliceRemovalTest, AFirstWriterDropsTheDeadDeletionsOlderRemovalsLeft) {
  CreateSlice(W(), AR_SLICE_FULL);
  Put(W(), "d/a", "a1");
  Put(W(), "d/b", "b1");
  Commit(W());
  CreateSlice(W(), AR_SLICE_DIFF);
  ar_key a = Key("d/a");
  ASSERT_EQ(remote_archive_item_del(W(), &a, 1), 0);
  Commit(W());
  w_.reset();
  {
    // What a removal of slice 1 by an older build left: slice 2 full, its
    // deletion of d/a kept.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir_.Path() + "/a.orkx").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "UPDATE versions SET slice=2 WHERE slice=1 AND key NOT IN"
                           " (SELECT key FROM versions WHERE slice=2);"
                           "DELETE FROM versions WHERE slice=1; DELETE FROM slices WHERE number=1;"
                           "UPDATE slices SET type=1 WHERE number=2",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  const std::vector<std::string> dead = {"d/a(deleted@2)", "d/b"};
  w_ = Open(AR_MODE_APPEND);  // opened by this process before
  EXPECT_EQ(Children(W(), "d/", 2, AR_LIST_SHOW_DELETED), dead);
  w_.reset();
  auto reader = Open(AR_MODE_READONLY);
  Kelvet::ForgetDataFileOpens();  // as a new process
  EXPECT_EQ(Children(*Open(AR_MODE_READONLY), "d/", 2, AR_LIST_SHOW_DELETED), dead) << "a reader changes nothing";
  w_ = Open(AR_MODE_APPEND);
  EXPECT_EQ(Children(W(), "d/", 2, AR_LIST_SHOW_DELETED), (std::vector<std::string>{"d/b"}));
  EXPECT_EQ(Children(*reader, "d/", 2), (std::vector<std::string>{"d/b"}));
}

TEST_F(SliceRemovalTest, NumbersAreNotReusedAndAbandonedOpenSlicesGo) {
  for (int i = 0; i < 3; ++i) {
    CreateSlice(W(), AR_SLICE_DIFF);
    Put(W(), "d/x" + std::to_string(i), "v");
    Commit(W());
  }
  ASSERT_EQ(remote_archive_slice_rm(W(), 3), 0);
  EXPECT_EQ(CreateSlice(W(), AR_SLICE_FULL), 4u);  // the open slice
  Put(W(), "d/open", "never committed");
  ASSERT_EQ(remote_archive_slice_rm(W(), 4), 0);
  EXPECT_EQ(Numbers(), (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(remote_archive_current_slice_type(W()), 0);
  EXPECT_EQ(CreateSlice(W(), AR_SLICE_DIFF), 5u);
  Commit(W());
  w_.reset();
  w_ = Open(AR_MODE_APPEND);
  EXPECT_EQ(CreateSlice(W(), AR_SLICE_DIFF), 6u);
  EXPECT_EQ(Get(W(), "d/open", 6), "<missing>");
  auto r = Open(AR_MODE_READONLY);
  EXPECT_EQ(remote_archive_slice_rm(*r, 1), AR_ERR_READONLY);
}

// Bytes of the data file the file system holds, and its length.
struct DataFileUse {
  uint64_t allocated = 0;
  uint64_t length = 0;
};
DataFileUse UseOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return {static_cast<uint64_t>(st.st_blocks) * 512, static_cast<uint64_t>(st.st_size)};
}

// Whether the file system under dir gives punched ranges back.
bool CanPunchHoles(const std::string& dir) {
  std::string path = dir + "/probe";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0644);
  std::string bytes(1 << 20, 'p');
  bool ok = fd >= 0 && ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
            ::fsync(fd) == 0 && ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, 1 << 20) == 0;
  if (fd >= 0) ::close(fd);
  ok = ok && UseOf(path).allocated < (1 << 19);
  ::unlink(path.c_str());
  return ok;
}

// Chunks freed by a removed slice or by an item replaced in the open slice
// give their blocks back once the change is committed, and their ranges are
// written again before the file grows.
TEST_F(SliceRemovalTest, FreedChunksGiveTheirSpaceBack) {
  if (!CanPunchHoles(dir_.Path())) GTEST_SKIP() << "this file system cannot punch holes";
  const std::string data = dir_.Path() + "/a.orkx-data";
  const std::string big(3 * AR_CHUNK_SIZE, 'b');
  for (int i = 0; i < 4; ++i) {
    CreateSlice(W(), AR_SLICE_FULL);
    Put(W(), "d/big" + std::to_string(i), big);
    Commit(W());
  }
  DataFileUse full = UseOf(data);
  EXPECT_GE(full.allocated, 12 * AR_CHUNK_SIZE);
  for (uint32_t s = 1; s <= 3; ++s) ASSERT_EQ(remote_archive_slice_rm(W(), s), 0);
  DataFileUse removed = UseOf(data);
  EXPECT_LT(removed.allocated, full.allocated - 8 * AR_CHUNK_SIZE);
  EXPECT_TRUE(SameBytes(Get(W(), "d/big3", 4), big));

  // An item dropped from the open slice, and the part of a stream cut off,
  // free their chunks.
  uint32_t open = CreateSlice(W(), AR_SLICE_DIFF);
  Put(W(), "d/dropped", big);
  Put(W(), "d/cut", big);
  ar_key dropped = Key("d/dropped");
  ASSERT_EQ(remote_archive_item_del(W(), &dropped, 0), 0);
  {
    ar_key cut = Key("d/cut");
    ItemHandle item;
    ASSERT_EQ(remote_archive_item_add(W(), &cut, 0, &item.i), 0);  // reopens it in the open slice
    StreamHandle s;
    ASSERT_EQ(remote_archive_item_get_write_stream(item, 0, &s.s), 0);
    ASSERT_EQ(remote_archive_stream_set_size(s, 10), 0);
    ASSERT_EQ(remote_archive_item_complete(item), 0);
  }
  Commit(W());
  EXPECT_LT(UseOf(data).allocated, removed.allocated + AR_CHUNK_SIZE);
  EXPECT_EQ(Get(W(), "d/dropped", open), "<missing>");
  EXPECT_EQ(Get(W(), "d/cut", open), big.substr(0, 10));

  // New chunks go into the freed ranges: the file does not grow.
  uint32_t next = CreateSlice(W(), AR_SLICE_DIFF);
  Put(W(), "d/again", big);
  Commit(W());
  EXPECT_EQ(UseOf(data).length, full.length);
  w_.reset();
  auto r = Open(AR_MODE_READONLY);
  EXPECT_TRUE(SameBytes(Get(*r, "d/again", next), big));
  EXPECT_TRUE(SameBytes(Get(*r, "d/big3", next), big));
}

// Free ranges are given back right after the commit that frees them, and
// again at the first open of the data file by a process, in case a crash came
// in between; later opens by the same process leave them alone.
TEST_F(SliceRemovalTest, FreeRangesAreGivenBackAgainOnlyAtAProcesssFirstOpen) {
  if (!CanPunchHoles(dir_.Path())) GTEST_SKIP() << "this file system cannot punch holes";
  const std::string data = dir_.Path() + "/a.orkx-data";
  const std::string big(3 * AR_CHUNK_SIZE, 'b');
  for (int i = 0; i < 2; ++i) {
    CreateSlice(W(), AR_SLICE_FULL);
    Put(W(), "d/big" + std::to_string(i), big);
    Commit(W());
  }
  ASSERT_EQ(remote_archive_slice_rm(W(), 1), 0);  // frees the first three chunks
  w_.reset();
  // What a crash between a commit and its release leaves: the free range
  // still holds blocks.
  const uint64_t given = UseOf(data).allocated;
  {
    int fd = ::open(data.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, big.data(), big.size(), 0), static_cast<ssize_t>(big.size()));
    ASSERT_EQ(::fsync(fd), 0);
    ::close(fd);
  }
  const uint64_t filled = UseOf(data).allocated;
  ASSERT_GE(filled, given + 2 * AR_CHUNK_SIZE);

  w_ = Open(AR_MODE_APPEND);  // opened by this process before
  EXPECT_EQ(UseOf(data).allocated, filled);
  w_.reset();

  Kelvet::ForgetDataFileOpens();  // as a new process
  w_ = Open(AR_MODE_APPEND);
  EXPECT_LE(UseOf(data).allocated, given + AR_CHUNK_SIZE / 2);
  EXPECT_TRUE(SameBytes(Get(W(), "d/big1", 2), big));
}

}  // namespace

namespace {

TEST_F(SliceRemovalTest, StreamsOfARemovedOpenSliceStopWriting) {
  CreateSlice(W(), AR_SLICE_FULL);
  ar_key k = Key("d/x");
  ItemHandle item;
  ASSERT_EQ(remote_archive_item_add(W(), &k, 0, &item.i), 0);
  StreamHandle s;
  ASSERT_EQ(remote_archive_item_get_write_stream(item, 0, &s.s), 0);
  ASSERT_EQ(remote_archive_stream_write(s, 0, "abc", 3, 0), 0);
  ASSERT_EQ(remote_archive_slice_rm(W(), 1), 0);
  std::string whole(AR_CHUNK_SIZE, 'w');
  EXPECT_EQ(remote_archive_stream_write(s, AR_CHUNK_SIZE, whole.data(), whole.size(), 0), AR_ERR_NOT_FOUND);
  EXPECT_EQ(remote_archive_stream_set_size(s, 1), AR_ERR_NOT_FOUND);
}

}  // namespace
