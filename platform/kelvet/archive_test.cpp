#include <sqlite3.h>

#include <fstream>

#include "platform/kelvet/kelvet_test_util.h"

using namespace KelvetTest;

namespace {

class ArchiveTest : public EngineTest {};

// The database's change counter (its header's bytes 24-27): one more at each
// commit that changes the file.
uint32_t ChangeCounter(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  unsigned char header[28] = {};
  file.read(reinterpret_cast<char*>(header), sizeof header);
  return (uint32_t{header[24]} << 24) | (uint32_t{header[25]} << 16) | (uint32_t{header[26]} << 8) | header[27];
}

TEST_F(ArchiveTest, OpenModesOnMissingAndExistingArchives) {
  int rc = 0;
  Open(AR_MODE_READONLY, &rc);
  EXPECT_EQ(rc, AR_ERR_NOT_FOUND);
  Open(AR_MODE_REWRITE, &rc);
  EXPECT_EQ(rc, AR_ERR_NOT_FOUND);
  EXPECT_FALSE(std::filesystem::exists(dir_.Path() + "/a.orkx"));
  Open(AR_MODE_APPEND);  // creates
  EXPECT_TRUE(std::filesystem::exists(dir_.Path() + "/a.orkx"));
  Open(AR_MODE_REWRITE);
  Open(AR_MODE_READONLY);
  Open(7, &rc);
  EXPECT_EQ(rc, AR_ERR_INVALID);
  for (const char* bad : {"", "..", "x/a.orkx", "../a.orkx"}) {
    Open(AR_MODE_APPEND, &rc, bad);
    EXPECT_EQ(rc, AR_ERR_INVALID) << bad;
  }
}

TEST_F(ArchiveTest, AppendCreatesMissingFolder) {
  remote_dir* sub = nullptr;
  std::string path = dir_.Path() + "/f/g";
  ASSERT_EQ(remote_ar_io_open_local_dir(process_, path.c_str(), &sub), 0);
  ArchiveHandle h(process_);
  EXPECT_EQ(remote_archive_open(h, sub, "x.orkx", AR_MODE_APPEND), 0);
  EXPECT_TRUE(std::filesystem::exists(path + "/x.orkx"));
  remote_dir_put(sub);
}

TEST_F(ArchiveTest, SecondWriterIsRefusedWhileReadersOpen) {
  auto writer = Open(AR_MODE_APPEND);
  CreateSlice(*writer, AR_SLICE_FULL);
  Put(*writer, "k", "committed");
  Commit(*writer);
  CreateSlice(*writer, AR_SLICE_DIFF);
  Put(*writer, "k", "open");

  int rc = 0;
  Open(AR_MODE_APPEND, &rc);
  EXPECT_EQ(rc, AR_ERR_LOCKED);
  Open(AR_MODE_REWRITE, &rc);
  EXPECT_EQ(rc, AR_ERR_LOCKED);

  auto reader = Open(AR_MODE_READONLY);
  // The reader sees the committed slice only; the writer sees its open slice.
  ar_slice_info last{};
  ASSERT_EQ(remote_archive_slice_last(*reader, &last, 1, 0), 0);
  EXPECT_EQ(last.number, 1u);
  EXPECT_EQ(Get(*reader, "k", UINT32_MAX), "committed");
  EXPECT_EQ(Get(*writer, "k", UINT32_MAX), "open");
  ar_key k = Key("x");
  remote_item* item = nullptr;
  EXPECT_EQ(remote_archive_item_add(*reader, &k, 0, &item), AR_ERR_READONLY);
  EXPECT_EQ(archive_set_meta(*reader, AR_META_NAME, "n"), AR_ERR_READONLY);

  // Once the writer is gone, a new writer gets in.
  writer.reset();
  Open(AR_MODE_APPEND);
}

TEST_F(ArchiveTest, NotAnArchiveIsCorrupt) {
  std::ofstream(dir_.Path() + "/bad.orkx") << "this is not an archive, just some text that is long enough";
  int rc = 0;
  Open(AR_MODE_READONLY, &rc, "bad.orkx");
  EXPECT_EQ(rc, AR_ERR_CORRUPT);
  Open(AR_MODE_APPEND, &rc, "bad.orkx");
  EXPECT_EQ(rc, AR_ERR_CORRUPT);
}

TEST_F(ArchiveTest, MetadataSurvivesReopenAndStaysStable) {
  {
    auto w = Open(AR_MODE_APPEND);
    EXPECT_EQ(archive_get_meta(*w, AR_META_NAME), nullptr);
    ASSERT_EQ(archive_set_meta(*w, AR_META_NAME, "Phone \xc3\xa9"), 0);
    ASSERT_EQ(archive_set_meta(*w, AR_META_DEVICE_TYPE, "12"), 0);
    ASSERT_EQ(archive_set_meta(*w, AR_META_DEVICE_TYPE, nullptr), 0);
  }
  auto r = Open(AR_MODE_READONLY);
  const char* name = archive_get_meta(*r, AR_META_NAME);
  ASSERT_NE(name, nullptr);
  EXPECT_STREQ(name, "Phone \xc3\xa9");
  EXPECT_EQ(archive_get_meta(*r, AR_META_DEVICE_TYPE), nullptr);
  // A second read returns the same text without invalidating the first.
  EXPECT_EQ(archive_get_meta(*r, AR_META_NAME), name);
}

// Setting a value the archive holds already (also removing an absent one)
// writes nothing: the database's change counter stays as it was.
TEST_F(ArchiveTest, AnUnchangedMetadataValueIsNotWrittenAgain) {
  auto changeCounter = [&] { return ChangeCounter(dir_.Path() + "/a.orkx"); };
  auto w = Open(AR_MODE_APPEND);
  ASSERT_EQ(archive_set_meta(*w, AR_META_NAME, "Phone"), 0);
  const uint32_t written = changeCounter();
  const struct {
    int key;
    const char* value;
    bool writes;
  } steps[] = {
      {AR_META_NAME, "Phone", false}, {AR_META_DEVICE_TYPE, nullptr, false}, {AR_META_NAME, "Phone 2", true},
      {AR_META_NAME, "Phone", true},  // a value is compared whole, not as a prefix
      {AR_META_NAME, "Phone", false}, {AR_META_NAME, nullptr, true},         {AR_META_NAME, nullptr, false},
  };
  uint32_t counter = written;
  for (const auto& step : steps) {
    SCOPED_TRACE(std::string(step.value ? step.value : "(removed)"));
    ASSERT_EQ(archive_set_meta(*w, step.key, step.value), 0);
    const uint32_t now = changeCounter();
    EXPECT_EQ(now != counter, step.writes);
    counter = now;
    const char* stored = archive_get_meta(*w, step.key);
    if (step.value) {
      ASSERT_NE(stored, nullptr);
      EXPECT_STREQ(stored, step.value);
    } else {
      EXPECT_EQ(stored, nullptr);
    }
  }
}

// A backup's commit takes the batch of writes before it along: one commit
// of the database, one set of syncs.
TEST_F(ArchiveTest, ABackupAndTheWritesBeforeItCommitAsOne) {
  auto w = Open(AR_MODE_APPEND);
  CreateSlice(*w, AR_SLICE_FULL);
  Put(*w, "a", "12345");
  const uint32_t before = ChangeCounter(dir_.Path() + "/a.orkx");
  Commit(*w);
  EXPECT_EQ(ChangeCounter(dir_.Path() + "/a.orkx"), before + 1);
  auto r = Open(AR_MODE_READONLY);
  EXPECT_EQ(Get(*r, "a", 1), "12345");
}

// A batch whose changed pages outgrow the writer's cache commits on its own,
// long before its calls or bytes would have it commit: the pages of a batch
// stay in memory until its commit. Long keys change many pages per call.
TEST_F(ArchiveTest, ABatchCommitsOnceItsPagesOutgrowTheCache) {
  auto w = Open(AR_MODE_APPEND);
  CreateSlice(*w, AR_SLICE_FULL);
  Commit(*w);
  CreateSlice(*w, AR_SLICE_DIFF);
  const std::string path = dir_.Path() + "/a.orkx";
  const uint32_t before = ChangeCounter(path);
  int added = 0;
  while (added < 3000 && ChangeCounter(path) == before) {
    const std::string key = std::to_string(added) + std::string(32 << 10, 'k');
    ar_key k = Key(key);
    ItemHandle item;
    ASSERT_EQ(remote_archive_item_add(*w, &k, 0, &item.i), 0);
    ++added;
  }
  EXPECT_GT(ChangeCounter(path), before);
  EXPECT_GT(added, 200);  // not at every call: the cache took the first 32 MiB
  EXPECT_LT(added, 3000);
}

// A commit that fails while the batch stands (here another connection keeps
// the file locked past the busy timeout) leaves the batch as it was: the
// slices it was to commit are not committed later with that batch.
TEST_F(ArchiveTest, AFailedCommitLeavesTheBatchWithoutIt) {
  auto w = Open(AR_MODE_APPEND);
  CreateSlice(*w, AR_SLICE_FULL);
  Put(*w, "a", "first");
  Commit(*w);
  CreateSlice(*w, AR_SLICE_DIFF);
  Put(*w, "b", "second");
  ASSERT_EQ(remote_archive_slice_finish_ex(*w, 0), 0);

  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open_v2((dir_.Path() + "/a.orkx").c_str(), &reader, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM slices;", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_EQ(remote_archive_commit(*w), AR_ERR_BUSY);
  sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(reader);

  ASSERT_EQ(archive_set_meta(*w, AR_META_NAME, "commits the batch"), 0);
  ar_slice_info info{};
  {
    auto r = Open(AR_MODE_READONLY);
    ASSERT_EQ(remote_archive_slice_last(*r, &info, 1, 1), 0);
    EXPECT_EQ(info.number, 1u);  // the second slice is finished, not committed
  }
  ASSERT_EQ(remote_archive_commit(*w), 0);
  auto r = Open(AR_MODE_READONLY);
  ASSERT_EQ(remote_archive_slice_last(*r, &info, 1, 1), 0);
  EXPECT_EQ(info.number, 2u);
  EXPECT_EQ(Get(*r, "b", 2), "second");
}

TEST_F(ArchiveTest, SlicesAreNumberedListedAndFound) {
  auto w = Open(AR_MODE_APPEND);
  ar_slice_info info{};
  EXPECT_EQ(remote_archive_slice_last(*w, &info, 1, 0), AR_ERR_NOT_FOUND);
  EXPECT_EQ(remote_archive_slice_finish(*w), AR_ERR_STATE);
  EXPECT_EQ(remote_archive_slice_create_ex(*w, 3, 3, 0, 0), AR_ERR_INVALID);

  ASSERT_EQ(remote_archive_slice_create_ex(*w, AR_SLICE_FULL, AR_SLICE_FULL, 0, 5000), 0);
  Put(*w, "a", "12345");
  ASSERT_EQ(remote_archive_slice_finish_ex(*w, 9000), 0);
  ASSERT_EQ(remote_archive_slice_last(*w, &info, 1, 0), 0);
  EXPECT_EQ(info.committed, 0);  // finished, not committed yet
  ASSERT_EQ(remote_archive_commit(*w), 0);
  ASSERT_EQ(remote_archive_slice_last(*w, &info, 1, 0), 0);
  EXPECT_EQ(info.number, 1u);
  EXPECT_EQ(info.type, AR_SLICE_FULL);
  EXPECT_NE(info.committed, 0);
  EXPECT_EQ(info.created_ms, 5000u);
  EXPECT_EQ(info.committed_ms, 9000u);
  EXPECT_EQ(info.user_size, 5u);
  EXPECT_GE(info.stored_size, 5u);

  for (int i = 0; i < 3; ++i) {
    CreateSlice(*w, AR_SLICE_DIFF);
    Commit(*w);
  }
  CreateSlice(*w, AR_SLICE_FULL);  // open: slice 5
  ASSERT_EQ(remote_archive_slice_last(*w, &info, 1, 0), 0);
  EXPECT_EQ(info.number, 5u);
  EXPECT_EQ(info.committed, 0);
  ASSERT_EQ(remote_archive_slice_last(*w, &info, 1, 1), 0);
  EXPECT_EQ(info.number, 4u);
  EXPECT_EQ(remote_archive_current_slice_type(*w), AR_SLICE_FULL);
  // The same type resumes the open slice; the other type is refused.
  EXPECT_EQ(remote_archive_slice_create_ex(*w, AR_SLICE_FULL, AR_SLICE_FULL, 0, 0), 0);
  EXPECT_EQ(remote_archive_slice_create_ex(*w, AR_SLICE_DIFF, AR_SLICE_DIFF, 0, 0), AR_ERR_STATE);

  struct Case {
    uint32_t start;
    uint8_t flags;
    std::vector<uint32_t> expected;
  } cases[] = {
      {0, 0, {1, 2, 3, 4, 5}},
      {3, 0, {3, 4, 5}},
      {0xFFFFFFFF, AR_SLICE_LIST_DESCENDING, {5, 4, 3, 2, 1}},
      {2, AR_SLICE_LIST_DESCENDING, {2, 1}},
      {9, 0, {}},
  };
  for (const Case& c : cases) {
    ar_slice_list list{};
    list.flags = c.flags;
    std::vector<uint32_t> got;
    int rc = remote_archive_slice_list_start(*w, &list, c.start);
    while (rc > 0) {
      got.push_back(list.current.number);
      EXPECT_EQ(list.current.committed != 0, list.current.number != 5);
      rc = remote_archive_slice_list_next(&list);
    }
    EXPECT_EQ(rc, 0);
    remote_archive_slice_list_release(&list);
    remote_archive_slice_list_release(&list);  // a second release is harmless
    EXPECT_EQ(got, c.expected) << c.start << "/" << int(c.flags);
  }
}

TEST_F(ArchiveTest, OpenSliceSurvivesHandleAndRestart) {
  {
    auto w = Open(AR_MODE_APPEND);
    CreateSlice(*w, AR_SLICE_DIFF);
    Put(*w, "dir/file", std::string(3 * 1024 * 1024 + 17, 'z'));
  }
  auto w = Open(AR_MODE_APPEND);
  ar_slice_info info{};
  ASSERT_EQ(remote_archive_slice_last(*w, &info, 1, 0), 0);
  EXPECT_EQ(info.number, 1u);
  EXPECT_EQ(info.committed, 0);
  EXPECT_EQ(Get(*w, "dir/file", 1), std::string(3 * 1024 * 1024 + 17, 'z'));
  Commit(*w);
  auto r = Open(AR_MODE_READONLY);
  EXPECT_EQ(Get(*r, "dir/file", 1).size(), 3u * 1024 * 1024 + 17);
}

TEST_F(ArchiveTest, CallsOnClosedHandlesAreRefused) {
  auto w = Open(AR_MODE_APPEND);
  CreateSlice(*w, AR_SLICE_FULL);
  ar_key k = Key("a");
  ItemHandle item;
  ASSERT_EQ(remote_archive_item_add(*w, &k, 0, &item.i), 0);
  StreamHandle s;
  ASSERT_EQ(remote_archive_item_get_write_stream(item, 0, &s.s), 0);
  ASSERT_EQ(remote_archive_stream_write(s, 0, "abc", 3, 0), 0);
  ASSERT_EQ(remote_archive_close(*w), 0);  // flushes the buffered bytes
  EXPECT_EQ(remote_archive_stream_write(s, 3, "d", 1, 0), AR_ERR_STATE);
  EXPECT_EQ(remote_archive_item_complete(item), AR_ERR_STATE);
  // The open slice kept the bytes for the next writer.
  EXPECT_EQ(remote_archive_open(*w, rdir_, "a.orkx", AR_MODE_APPEND), 0);
  EXPECT_EQ(Get(*w, "a", 1), "abc");
}

}  // namespace
