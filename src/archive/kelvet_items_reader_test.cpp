/*
 * Checks the items readers against a small archive of two committed slices that the fixture builds
 * anew for each test. Walk drains a reader into plain entries, which the tests compare by path, by
 * deletion and change state, and by the version number in the properties. The optional arguments
 * of Reader used here are showDeleted, showChanges and the page offset, in this order.
 */
#include "archive/kelvet_items_reader.h"

#include <gtest/gtest.h>

#include "archive/archive_errors.h"
#include "archive/archive_test_util.h"
#include "common/utf8.h"

namespace ArchiveServer {
namespace {

// Slice 1 (full): photos/A, B, C, D. Slice 2 (differential): B changed, C
// deleted, E added.
class KelvetItemsReaderTest : public Testing::ArchiveTest {
 protected:
  // The "v" in the properties is the number of the slice that wrote the item, so a version read
  // back tells which slice it came from. The root writer is released before each commit.
  KelvetItemsReaderTest() {
    auto root = StartSlice(AR_SLICE_FULL);
    for (const char* id : {"A", "B", "C", "D"}) {
      PutItem(*root, u"photos/" + Common::ConvertFromUtf8(id), std::string(R"({"id":")") + id + R"(","v":1})");
    }
    root.reset();
    CommitSlice();
    root = StartSlice(AR_SLICE_DIFF);
    PutItem(*root, u"photos/B", R"({"id":"B","v":2})");
    root->DeleteItem(u"photos/C");
    PutItem(*root, u"photos/E", R"({"id":"E","v":2})");
    root.reset();
    CommitSlice();
  }

  struct Entry {
    std::string path;
    bool deleted;
    bool modified;
    int version;
  };
  // With a limit the loop ends after a MoveNext, so the reader is left on the first item not yet
  // taken, the one a page offset must name. CreateReader runs before IsDeleted and IsModified,
  // which suits the children reader; a single reader would have given its item away by then.
  static std::vector<Entry> Walk(ItemsReader& reader, std::size_t limit = SIZE_MAX) {
    std::vector<Entry> entries;
    for (; reader.IsValid() && entries.size() < limit; reader.MoveNext()) {
      Json::Value value;
      reader.CreateReader()->ReadProperties(value);
      entries.push_back(
          {Common::ConvertToUtf8(reader.GetItemPath()), reader.IsDeleted(), reader.IsModified(), value["v"].asInt()});
    }
    return entries;
  }
  static std::vector<std::string> Paths(const std::vector<Entry>& entries) {
    std::vector<std::string> paths;
    for (const Entry& e : entries) paths.push_back(e.path);
    return paths;
  }
};

TEST_F(KelvetItemsReaderTest, DifferentialSliceIsReadOverTheFullOneBelow) {
  auto reader = Reader(kItemsReaderChildren, u"photos", 2);
  const auto entries = Walk(*reader);
  EXPECT_EQ(Paths(entries), (std::vector<std::string>{"photos/A", "photos/B", "photos/D", "photos/E"}));
  EXPECT_EQ(entries[0].version, 1) << "A comes from the full slice";
  EXPECT_EQ(entries[1].version, 2) << "B is the differential slice's";
  EXPECT_EQ(statistics_->childrenItemsReaders.load(), 1u);
  reader.reset();
  EXPECT_EQ(statistics_->childrenItemsReaders.load(), 0u);

  // The first backup as it was.
  EXPECT_EQ(Paths(Walk(*Reader(kItemsReaderChildren, u"photos/", 1))),
            (std::vector<std::string>{"photos/A", "photos/B", "photos/C", "photos/D"}));
}

TEST_F(KelvetItemsReaderTest, DeletedItemsAppearOnlyWithShowDeleted) {
  const auto entries = Walk(*Reader(kItemsReaderChildren, u"photos/", 2, true));
  ASSERT_EQ(Paths(entries), (std::vector<std::string>{"photos/A", "photos/B", "photos/C", "photos/D", "photos/E"}));
  EXPECT_TRUE(entries[2].deleted);
  EXPECT_EQ(entries[2].version, 1) << "a deleted item reads as in the backup before its deletion";
  EXPECT_FALSE(entries[0].deleted);

  // Without showDeleted the reader finds no item, yet it can still tell its path. Asking for the
  // deletion state is then an error and not a plain false.
  auto single = Reader(kItemsReaderSingle, u"photos/C", 2);
  EXPECT_FALSE(single->IsValid());
  EXPECT_EQ(single->GetItemPath(), u"photos/C");
  try {
    single->IsDeleted();
    FAIL() << "no error";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetCode(), kErrorItemQuery);
    EXPECT_EQ(Common::WideToAscii(error.Describe()), "Failed to query item's 'deleted' property");
  }

  single = Reader(kItemsReaderSingle, u"photos/C", 2, true);
  ASSERT_TRUE(single->IsValid());
  EXPECT_TRUE(single->IsDeleted());
  auto data = single->CreateReader();
  EXPECT_FALSE(single->IsValid()) << "the item is handed out once";
  // The items reader is gone before the properties are read, so the data reader has to keep what
  // it needs alive by itself.
  single.reset();
  Json::Value value;
  data->ReadProperties(value);
  EXPECT_EQ(value["id"].asString(), "C");
}

TEST_F(KelvetItemsReaderTest, PagingResumesAtTheNextItem) {
  auto reader = Reader(kItemsReaderChildren, u"photos", 2);
  // The limit of 2 stops after A and B. C is deleted in slice 2 and not shown, so the offset names
  // D, and the next reader begins with D itself.
  EXPECT_EQ(Paths(Walk(*reader, 2)), (std::vector<std::string>{"photos/A", "photos/B"}));
  PageOffset offset;
  reader->GetPageOffset(offset);
  EXPECT_EQ(offset.index, -1);
  EXPECT_EQ(offset.key, "photos/D");

  auto next = Reader(kItemsReaderChildren, u"photos", 2, false, false, offset);
  EXPECT_EQ(Paths(Walk(*next)), (std::vector<std::string>{"photos/D", "photos/E"}));
  // The offset still holds the key of D from above, so the empty key shows that reaching the end
  // clears it.
  next->GetPageOffset(offset);
  EXPECT_EQ(offset.key, "");

  auto empty = Reader(kItemsReaderChildren, u"nothing", 2);
  EXPECT_FALSE(empty->IsValid());
  empty->GetPageOffset(offset);
  EXPECT_EQ(offset.index, -1);
  EXPECT_EQ(offset.key, "");
}

TEST_F(KelvetItemsReaderTest, ChangesAreReportedOnlyWhenAsked) {
  const auto changes = Walk(*Reader(kItemsReaderChildren, u"photos", 2, false, true));
  ASSERT_EQ(Paths(changes), (std::vector<std::string>{"photos/A", "photos/B", "photos/D", "photos/E"}));
  EXPECT_FALSE(changes[0].modified) << "unchanged";
  EXPECT_TRUE(changes[1].modified) << "replaces the version of the previous backup";
  EXPECT_FALSE(changes[3].modified) << "did not exist before";
  // B was replaced in slice 2 here too, but without showChanges it reports false. In slice 1,
  // walked next, there is no earlier slice to compare with.
  for (const Entry& e : Walk(*Reader(kItemsReaderChildren, u"photos", 2))) EXPECT_FALSE(e.modified) << e.path;
  for (const Entry& e : Walk(*Reader(kItemsReaderChildren, u"photos", 1, false, true))) {
    EXPECT_FALSE(e.modified) << e.path;
  }
}

TEST_F(KelvetItemsReaderTest, UnsupportedOperationsRaiseTheirErrors) {
  auto children = Reader(kItemsReaderChildren, u"photos", 2);
  auto single = Reader(kItemsReaderSingle, u"photos/A", 2);
  EXPECT_FALSE(single->IsModified());
  // The refusal comes from the base class of both readers, so the code and the text are the same
  // for either kind.
  for (ItemsReader* reader : {children.get(), single.get()}) {
    try {
      reader->GetChildrenDepth();
      FAIL() << "no error";
    } catch (const Common::Error& error) {
      EXPECT_EQ(error.GetCode(), kErrorNotSupported);
      EXPECT_EQ(Common::WideToAscii(error.Describe()), "GetChildrenDepth operation is not supported.");
    }
  }
  PageOffset offset;
  try {
    single->GetPageOffset(offset);
    FAIL() << "no error";
  } catch (const Common::Error& error) {
    EXPECT_EQ(Common::WideToAscii(error.Describe()), "GetPageOffset operation is not supported.");
  }
  single->MoveNext();
  EXPECT_FALSE(single->IsValid());
}

}  // namespace
}  // namespace ArchiveServer
