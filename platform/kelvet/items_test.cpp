#include <functional>
#include <utility>

#include "platform/kelvet/kelvet_test_util.h"

using namespace KelvetTest;

namespace {

class ItemsTest : public EngineTest {
 protected:
  void SetUp() override { w_ = Open(AR_MODE_APPEND); }
  remote_archive* W() { return *w_; }
  std::unique_ptr<ArchiveHandle> w_;
};

TEST_F(ItemsTest, AddingAgainInTheSameSliceReopensWithStreams) {
  CreateSlice(W(), AR_SLICE_FULL);
  Put(W(), "a", "zero", 0, false);
  Put(W(), "a", "props", AR_STREAM_PROPERTIES, false);
  ar_key k = Key("a");
  ItemHandle again;
  ASSERT_EQ(remote_archive_item_add(W(), &k, 0, &again.i), 0);
  uint8_t ids[256];
  uint32_t count = 0;
  ASSERT_EQ(remote_archive_item_get_stream_ids(again, ids, &count), 0);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(ids[0], 0);
  EXPECT_EQ(ids[1], 255);
  EXPECT_EQ(remote_archive_item_is_complete(again), 0);
  ASSERT_EQ(remote_archive_item_complete(again), 0);
  EXPECT_EQ(remote_archive_item_is_complete(again), 1);
  EXPECT_EQ(Get(W(), "a", 1), "zero");
  EXPECT_EQ(Get(W(), "a", 1, AR_STREAM_PROPERTIES), "props");
  EXPECT_EQ(remote_archive_item_has_stream(again, 7), 0);
  ar_key got{};
  ASSERT_EQ(remote_archive_item_get_key(again, &got), 0);
  EXPECT_EQ(std::string(got.data, got.size), "a");

  // In a later slice the same key starts a new version without streams.
  Commit(W());
  CreateSlice(W(), AR_SLICE_DIFF);
  ItemHandle fresh;
  ASSERT_EQ(remote_archive_item_add(W(), &k, 0, &fresh.i), 0);
  ASSERT_EQ(remote_archive_item_get_stream_ids(fresh, ids, &count), 0);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(Get(W(), "a", 1), "zero");
}

TEST_F(ItemsTest, ItemCallsNeedAnOpenSliceAndValidKeys) {
  ar_key k = Key("a");
  remote_item* item = nullptr;
  // Every change of an item, with the key under test in its first key place.
  const std::pair<const char*, std::function<int(const ar_key*)>> changes[] = {
      {"add", [&](const ar_key* key) { return remote_archive_item_add(W(), key, 0, &item); }},
      {"del", [&](const ar_key* key) { return remote_archive_item_del(W(), key, 1); }},
      {"link", [&](const ar_key* key) { return remote_archive_item_link(W(), key, &k); }},
      {"add_ref", [&](const ar_key* key) { return remote_archive_item_add_ref(W(), key, UINT32_MAX, 0); }},
  };
  for (const auto& [name, change] : changes) EXPECT_EQ(change(&k), AR_ERR_STATE) << name;
  CreateSlice(W(), AR_SLICE_FULL);
  ar_key empty{"", 0, 0};
  ar_key null{nullptr, 3, 0};
  for (const auto& [name, change] : changes) {
    EXPECT_EQ(change(&empty), AR_ERR_INVALID) << name;
    EXPECT_EQ(change(&null), AR_ERR_INVALID) << name;
  }
  EXPECT_EQ(remote_archive_item_link(W(), &k, &empty), AR_ERR_INVALID);
  EXPECT_EQ(remote_archive_item_query(W(), &k, 1, &item), AR_ERR_NOT_FOUND);
  EXPECT_EQ(item, nullptr);
}

// Differential slices lie over older slices down to the newest full one; a
// full slice shows only what it added or referenced; tombstones hide.
TEST_F(ItemsTest, SliceViews) {
  CreateSlice(W(), AR_SLICE_FULL);  // 1
  Put(W(), "a", "a1");
  Put(W(), "b", "b1");
  Put(W(), "c", "c1");
  Commit(W());
  CreateSlice(W(), AR_SLICE_DIFF);  // 2
  Put(W(), "a", "a2");
  ar_key b = Key("b"), nothing = Key("nothing");
  ASSERT_EQ(remote_archive_item_del(W(), &b, 1), 0);
  ASSERT_EQ(remote_archive_item_del(W(), &nothing, 1), 0);  // no such item: nothing to hide
  Commit(W());
  CreateSlice(W(), AR_SLICE_FULL);  // 3
  Put(W(), "d", "d3");
  ar_key c = Key("c");
  ASSERT_EQ(remote_archive_item_add_ref(W(), &c, 2, 1), 0);
  ar_key gone = Key("b");
  EXPECT_EQ(remote_archive_item_add_ref(W(), &gone, 2, 1), AR_ERR_NOT_FOUND);
  Commit(W());
  CreateSlice(W(), AR_SLICE_DIFF);  // 4
  Put(W(), "e", "e4");
  Commit(W());

  struct Case {
    const char* key;
    uint32_t slice;
    const char* expected;
  } cases[] = {
      {"a", 1, "a1"},
      {"a", 2, "a2"},
      {"b", 1, "b1"},
      {"b", 2, "<missing>"},
      {"c", 2, "c1"},
      {"a", 3, "<missing>"},  // full slice 3 did not take a
      {"c", 3, "c1"},         // referenced
      {"d", 3, "d3"},
      {"d", 4, "d3"},
      {"e", 4, "e4"},
      {"a", 4, "<missing>"},
      {"c", 4, "c1"},
      {"e", 3, "<missing>"},
      {"a", UINT32_MAX, "<missing>"},
      {"e", UINT32_MAX, "e4"},
      {"nothing", 2, "<missing>"},
  };
  for (const Case& t : cases) EXPECT_EQ(Get(W(), t.key, t.slice), t.expected) << t.key << "@" << t.slice;
  EXPECT_EQ(Children(W(), "", 2), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(Children(W(), "", 2, AR_LIST_SHOW_DELETED), (std::vector<std::string>{"a", "b(deleted@2)", "c"}));
  EXPECT_EQ(Children(W(), "", 4), (std::vector<std::string>{"c", "d", "e"}));
  // The reference shares the stored bytes: the item's mark is the same.
  ar_key ck = Key("c");
  ItemHandle c1, c3;
  ASSERT_EQ(remote_archive_item_query(W(), &ck, 1, &c1.i), 0);
  ASSERT_EQ(remote_archive_item_query(W(), &ck, 3, &c3.i), 0);
  EXPECT_NE(remote_archive_item_get_mark(c1), remote_archive_item_get_mark(c3));
  EXPECT_EQ(remote_archive_item_is_complete(c3), 1);
}

TEST_F(ItemsTest, DeletingAnItemAddedInTheOpenSliceOnly) {
  CreateSlice(W(), AR_SLICE_DIFF);
  Put(W(), "x", "data");
  ar_key x = Key("x");
  ASSERT_EQ(remote_archive_item_del(W(), &x, 1), 0);
  EXPECT_EQ(Children(W(), "", 1, AR_LIST_SHOW_DELETED), std::vector<std::string>{});
}

// An item added, or a link made, where the open slice holds a tombstone
// replaces the tombstone: the slice then holds that one version.
TEST_F(ItemsTest, AddingOrLinkingOverATombstoneReplacesIt) {
  CreateSlice(W(), AR_SLICE_FULL);
  Put(W(), "t", "first");
  Put(W(), "l", "old link target");
  Put(W(), "target", "target");
  Commit(W());
  CreateSlice(W(), AR_SLICE_DIFF);
  ar_key t = Key("t"), l = Key("l"), target = Key("target");
  ASSERT_EQ(remote_archive_item_del(W(), &t, 1), 0);
  ASSERT_EQ(remote_archive_item_del(W(), &l, 1), 0);
  EXPECT_EQ(Children(W(), "", 2), (std::vector<std::string>{"target"}));
  Put(W(), "t", "again");
  ASSERT_EQ(remote_archive_item_link(W(), &l, &target), 0);
  Commit(W());
  EXPECT_EQ(Get(W(), "t", 2), "again");
  EXPECT_EQ(Get(W(), "l", 2), "target");
  EXPECT_EQ(Get(W(), "t", 1), "first");
  EXPECT_EQ(Children(W(), "", 2, AR_LIST_SHOW_DELETED), (std::vector<std::string>{"l", "t", "target"}));
}

TEST_F(ItemsTest, Links) {
  CreateSlice(W(), AR_SLICE_FULL);
  Put(W(), "dir/target", "content");
  ar_key link = Key("other/link"), target = Key("dir/target"), missing = Key("dir/missing");
  ASSERT_EQ(remote_archive_item_link(W(), &link, &target), 0);
  EXPECT_EQ(remote_archive_item_link(W(), &link, &target), AR_ERR_EXISTS);
  EXPECT_EQ(remote_archive_item_link(W(), &target, &target), AR_ERR_EXISTS);
  ar_key link2 = Key("other/link2");
  EXPECT_EQ(remote_archive_item_link(W(), &link2, &missing), AR_ERR_NOT_FOUND);
  EXPECT_EQ(Get(W(), "other/link", 1), "content");
  // Bytes written to the target later in the same slice are seen through the link.
  Put(W(), "dir/target", "CONTENT");
  Commit(W());
  auto r = Open(AR_MODE_READONLY);
  EXPECT_EQ(Get(*r, "other/link", 1), "CONTENT");
  EXPECT_EQ(Children(*r, "other/", 1), (std::vector<std::string>{"other/link"}));

  // In a later differential slice the link may be made again, to the new content.
  CreateSlice(W(), AR_SLICE_DIFF);
  Put(W(), "dir/target", "new");
  ASSERT_EQ(remote_archive_item_link(W(), &link, &target), 0);
  EXPECT_EQ(Get(W(), "other/link", 2), "new");
  EXPECT_EQ(Get(W(), "other/link", 1), "CONTENT");
}

TEST_F(ItemsTest, ReadOnlyItemsCannotBeWritten) {
  CreateSlice(W(), AR_SLICE_FULL);
  Put(W(), "a", "x");
  ar_key k = Key("a");
  ItemHandle found;
  ASSERT_EQ(remote_archive_item_query(W(), &k, 1, &found.i), 0);
  StreamHandle s;
  EXPECT_EQ(remote_archive_item_get_write_stream(found, 0, &s.s), AR_ERR_READONLY);
  EXPECT_EQ(remote_archive_item_complete(found), AR_ERR_READONLY);
  EXPECT_EQ(remote_archive_item_get_read_stream(found, 9, &s.s), AR_ERR_NOT_FOUND);
}

// show-changes: an entry written in the listed slice carries the mark of the
// version it replaces, which is the mark a query in the previous slice answers.
TEST_F(ItemsTest, ChangeMarksAndVersionLists) {
  CreateSlice(W(), AR_SLICE_FULL);  // 1
  Put(W(), "p/a", "1");
  Put(W(), "p/b", "1");
  Commit(W());
  CreateSlice(W(), AR_SLICE_DIFF);  // 2
  Put(W(), "p/a", "2");             // replaces
  Put(W(), "p/n", "2");             // new
  ar_key b = Key("p/b");
  Commit(W());
  CreateSlice(W(), AR_SLICE_DIFF);  // 3
  ASSERT_EQ(remote_archive_item_del(W(), &b, 1), 0);
  Commit(W());

  std::string parent = "p/";
  ar_item_list list{};
  list.parent = parent.data();
  list.parent_size = 2;
  list.slice = list.slice2 = 2;
  list.flags = AR_LIST_SHOW_CHANGES;
  std::map<std::string, uint64_t> marks;
  for (int rc = remote_archive_item_list_start(W(), &list); rc > 0; rc = remote_archive_item_list_next(&list))
    marks[std::string(list.key, list.key_size)] = list.replaced_mark;
  remote_archive_item_list_release(&list);
  ASSERT_EQ(marks.size(), 3u);
  ar_key a = Key("p/a");
  ItemHandle older;
  ASSERT_EQ(remote_archive_item_query(W(), &a, 1, &older.i), 0);
  EXPECT_EQ(marks["p/a"], remote_archive_item_get_mark(older));
  EXPECT_EQ(marks["p/b"], 0u);  // unchanged in slice 2
  EXPECT_EQ(marks["p/n"], 0u);  // did not exist before

  ar_version_list versions{};
  std::string key = "p/b";
  versions.key = key.data();
  versions.key_size = 3;
  versions.slice = 3;
  versions.options = 1;
  std::vector<std::pair<uint32_t, int>> got;
  for (int rc = remote_archive_item_list_versions_start(W(), &versions); rc > 0;
       rc = remote_archive_item_list_versions_next(&versions))
    got.emplace_back(versions.version_slice, versions.deleted);
  remote_archive_item_list_versions_release(&versions);
  EXPECT_EQ(got, (std::vector<std::pair<uint32_t, int>>{{3, 1}, {1, 0}}));
}

// A stream opened on a version that is gone since reads nothing of what came
// after it: the version's id, which names its content, is never given to a
// later version, also when the removal took the highest id away and the
// writer was opened again in between.
TEST_F(ItemsTest, AStreamOfARemovedVersionReadsNoLaterItemsBytes) {
  struct Case {
    const char* archive;
    bool readOnly;  // the stream is a read-only handle's; else the writer's
    bool reopen;    // the writer is opened again before the later item
  };
  const Case cases[] = {{"writer.orkx", false, false}, {"reader.orkx", true, false}, {"reopened.orkx", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.archive);
    auto w = Open(AR_MODE_APPEND, nullptr, c.archive);
    const uint32_t first = CreateSlice(*w, AR_SLICE_FULL);
    Put(*w, "a", "old bytes");
    Commit(*w);
    auto r = c.readOnly ? Open(AR_MODE_READONLY, nullptr, c.archive) : nullptr;
    ar_key k = Key("a");
    ItemHandle item;
    ASSERT_EQ(remote_archive_item_query(r ? *r : *w, &k, first, &item.i), 0);
    StreamHandle stream;
    ASSERT_EQ(remote_archive_item_get_read_stream(item, 0, &stream.s), 0);
    ASSERT_EQ(remote_archive_slice_rm(*w, first), 0);
    if (c.reopen) {
      w.reset();
      w = Open(AR_MODE_APPEND, nullptr, c.archive);
    }
    const uint32_t second = CreateSlice(*w, AR_SLICE_FULL);
    Put(*w, "b", "new bytes");
    Commit(*w);
    EXPECT_EQ(Get(*w, "b", second), "new bytes");
    std::string out(16, '?');
    uint32_t done = 0;
    EXPECT_EQ(remote_archive_stream_read(stream, 0, out.data(), 16, &done), AR_ERR_NOT_FOUND);
    EXPECT_EQ(done, 0u);
  }
}

}  // namespace
