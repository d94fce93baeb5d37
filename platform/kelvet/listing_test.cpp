#include "platform/kelvet/kelvet_test_util.h"

using namespace KelvetTest;

namespace {

class ListingTest : public EngineTest {};

TEST_F(ListingTest, DirectChildrenInByteOrder) {
  auto w = Open(AR_MODE_APPEND);
  CreateSlice(*w, AR_SLICE_FULL);
  for (const char* k : {"p", "p/b", "p/a", "p/a/deep", "p/\xc3\xa9", "p/B", "p/a b", "q/x", "pa", "p//x"})
    Put(*w, k, "v");
  // "p//x" has the parent "p//": it is no direct child of "p/".
  EXPECT_EQ(Children(*w, "p/", 1), (std::vector<std::string>{"p/B", "p/a", "p/a b", "p/b", "p/\xc3\xa9"}));
  EXPECT_EQ(Children(*w, "", 1), (std::vector<std::string>{"p", "pa"}));
  EXPECT_EQ(Children(*w, "p/a/", 1), (std::vector<std::string>{"p/a/deep"}));
  EXPECT_EQ(Children(*w, "none/", 1), std::vector<std::string>{});
  EXPECT_EQ(Children(*w, "p//", 9), (std::vector<std::string>{"p//x"}));
}

// Pages resume exactly at their start key, across the engine's internal
// batches and with keys that have many versions.
TEST_F(ListingTest, PagesResumeExactlyAfterTheirLastKey) {
  auto w = Open(AR_MODE_APPEND);
  std::vector<std::string> all;
  CreateSlice(*w, AR_SLICE_FULL);
  for (int i = 0; i < 700; ++i) {
    char key[32];
    std::snprintf(key, sizeof key, "d/%05d", i * 11 % 700);
    Put(*w, key, "x");
  }
  Commit(*w);
  // Keys rewritten in many differential slices: many rows per key.
  for (int s = 0; s < 5; ++s) {
    CreateSlice(*w, AR_SLICE_DIFF);
    for (int i = 0; i < 700; i += 3) {
      char key[32];
      std::snprintf(key, sizeof key, "d/%05d", i);
      Put(*w, key, "y");
    }
    Commit(*w);
  }
  for (int i = 0; i < 700; ++i) {
    char key[32];
    std::snprintf(key, sizeof key, "d/%05d", i);
    all.push_back(key);
  }
  EXPECT_EQ(Children(*w, "d/", 6), all);
  // Without a page size, and with page sizes (the first batch's rows) below,
  // at and above a key's number of versions and the whole listing.
  for (uint32_t pageSize : {0u, 1u, 2u, 5u, 34u, 699u, 700u, 5000u}) {
    std::vector<std::string> paged;
    std::string start;
    for (;;) {
      // Take 33 entries, then the next entry's key is where the next page starts.
      std::vector<std::string> page = Children(*w, "d/", 6, 0, start, 34, pageSize);
      if (page.size() <= 33) {
        paged.insert(paged.end(), page.begin(), page.end());
        break;
      }
      paged.insert(paged.end(), page.begin(), page.begin() + 33);
      start = page[33];
    }
    EXPECT_EQ(paged, all) << pageSize;
    EXPECT_EQ(Children(*w, "d/", 6, 0, "", SIZE_MAX, pageSize), all) << pageSize;
  }
  // A start key between two keys starts at the next one.
  EXPECT_EQ(Children(*w, "d/", 6, 0, "d/00010x", 2), (std::vector<std::string>{"d/00011", "d/00012"}));
}

TEST_F(ListingTest, ListingsDoNotBlockTheWriter) {
  auto w = Open(AR_MODE_APPEND);
  CreateSlice(*w, AR_SLICE_FULL);
  for (int i = 0; i < 600; ++i) Put(*w, "k/" + std::to_string(1000 + i), "x");
  Commit(*w);
  auto r = Open(AR_MODE_READONLY);
  std::string parent = "k/";
  ar_item_list list{};
  list.parent = parent.data();
  list.parent_size = 2;
  list.slice = 1;
  ASSERT_GT(remote_archive_item_list_start(*r, &list), 0);
  // While the reader's listing is open the writer commits.
  CreateSlice(*w, AR_SLICE_DIFF);
  Put(*w, "k/0", "x");
  Commit(*w);
  int n = 1;
  int rc;
  while ((rc = remote_archive_item_list_next(&list)) > 0) ++n;
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(n, 600);
  remote_archive_item_list_release(&list);
}

}  // namespace
