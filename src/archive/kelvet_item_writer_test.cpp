/*
 * Checks the item writer by what ends up in the engine. A test opens a slice, gets a root writer,
 * changes items through it, then looks into the same slice with FindItem and EngineRead, so the
 * stored state is compared and not the writer's own answers. Tests that need an earlier slice
 * release the root writer, commit, and start a second slice. Failing calls run inside Caught,
 * which hands back the error so that its code, text and fields can be checked.
 */
#include "archive/kelvet_item_writer.h"

#include <gtest/gtest.h>

#include "archive/archive_errors.h"
#include "archive/archive_test_util.h"
#include "common/error_test_util.h"
#include "common/utf8.h"
#include "http/archive_trace_test_util.h"

namespace ArchiveServer {
namespace {

using Common::Testing::Caught;
using Testing::TraceRecorder;

class KelvetItemWriterTest : public Testing::ArchiveTest {};

// Keys are relative to the writer they are given to: "b" added through a becomes "a/b". The parent
// is completed before its child, so that order must work. The count of 3 is taken while root, a
// and b are still held here.
TEST_F(KelvetItemWriterTest, ChildPathsJoinUnderTheirParent) {
  auto root = StartSlice(AR_SLICE_FULL);
  PutItem(*root, u"c", "{}");
  auto a = root->AddItem(u"a");
  auto b = a->AddItem(u"b");
  a->Complete();
  b->Complete();
  root->DeleteItem(u"c");
  const std::uint32_t slice = CurrentSlice();
  EXPECT_NE(archive_->FindItem("a", slice), nullptr);
  EXPECT_NE(archive_->FindItem("a/b", slice), nullptr);
  EXPECT_EQ(archive_->FindItem("c", slice), nullptr);
  EXPECT_EQ(statistics_->itemWriters.load(), 3u);
}

// The spaces in { "x" : 1 } are gone from the stored text and one line feed ends it, which makes 7
// + 1 = 8 bytes.
TEST_F(KelvetItemWriterTest, PropertiesAreCompactJsonWithLineFeed) {
  auto root = StartSlice(AR_SLICE_FULL);
  auto writer = root->AddItem(u"x");
  writer->WriteProperties(ParseJson(R"({ "x" : 1 })"));
  EXPECT_EQ(EngineRead("x", CurrentSlice(), kPropertiesStreamId), "{\"x\":1}\n");
  // Replacing shorter properties cuts the stream to the new text.
  writer->WriteProperties(ParseJson(R"({"b":[1,2],"a":"t"})"));
  writer->WriteProperties(ParseJson(R"({"x":1})"));
  const std::string stored = EngineRead("x", CurrentSlice(), kPropertiesStreamId);
  EXPECT_EQ(stored.size(), 8u);
  EXPECT_EQ(stored, "{\"x\":1}\n");
}

TEST_F(KelvetItemWriterTest, RangedWritesFollowTheRangesAndFailPastTheLast) {
  auto root = StartSlice(AR_SLICE_FULL);
  auto writer = root->AddItem(u"blob");
  auto stream = writer->GetWriteStream(0, {{0, 4}, {10, 4}});
  EXPECT_EQ(statistics_->outputStreams.load(), 1u);
  Write(*stream, "ABCDEF");
  const Common::Error error = Caught([&] { Write(*stream, "GHI"); });
  EXPECT_EQ(error.GetCode(), kErrorWriteOutOfRange);
  EXPECT_EQ(Common::WideToAscii(error.Describe()), "Write buffer is out of range of blob stream");
  EXPECT_EQ(GetErrorStatus(error), 0);
  stream.reset();
  EXPECT_EQ(statistics_->outputStreams.load(), 0u);
  // The failed call still left G and H in the stream, and the gap from 4 to 9 reads as six zero
  // bytes. The length of 14 is given because the literal would otherwise end at its first zero.
  EXPECT_EQ(EngineRead("blob", CurrentSlice(), 0), std::string("ABCD\0\0\0\0\0\0EFGH", 14));
}

// ABCD ends exactly on the last byte of the first range, so the position must go on at 10 and not
// at 4. EF then lands at 10 and 11, and the stream is 12 bytes long.
TEST_F(KelvetItemWriterTest, WriteEndingARangeMovesTheNextWriteToTheNextRange) {
  auto root = StartSlice(AR_SLICE_FULL);
  auto writer = root->AddItem(u"blob");
  auto stream = writer->GetWriteStream(0, {{0, 4}, {10, 4}});
  Write(*stream, "ABCD");
  Write(*stream, "EF");
  EXPECT_EQ(EngineRead("blob", CurrentSlice(), 0), std::string("ABCD\0\0\0\0\0\0EF", 12));

  // Without ranges the bytes go from offset 0 on, without limit.
  auto whole = writer->GetWriteStream(1, {});
  const std::string big(3 * 1024 * 1024 + 5, 'z');
  Write(*whole, big);
  Write(*whole, "!");
  EXPECT_EQ(EngineRead("blob", CurrentSlice(), 1), big + "!");
}

// The second slice is a full one, so "kept" is in it only through the reference; both its data and
// its properties must be readable from there.
TEST_F(KelvetItemWriterTest, ReferenceToTheLastSliceKeepsTheItem) {
  auto root = StartSlice(AR_SLICE_FULL);
  PutItem(*root, u"kept", R"({"v":1})", "data");
  root.reset();
  CommitSlice();

  root = StartSlice(AR_SLICE_FULL);
  root->AddChildReference(u"kept", kLastSliceId);
  const std::uint32_t slice = CurrentSlice();
  EXPECT_EQ(EngineRead("kept", slice, 0), "data");
  EXPECT_EQ(EngineRead("kept", slice, kPropertiesStreamId), "{\"v\":1}\n");

  // Another slice id than the last one is refused before the engine is asked.
  Common::Error error = Caught([&] { root->AddChildReference(u"kept", 7); });
  EXPECT_EQ(error.GetCode(), kErrorReferenceNotLastSlice);
  EXPECT_STREQ(error.GetTextField("Item"), "kept");

  // Slice 1 is the last slice here, so the id passes the check that stopped 7, and the call fails
  // on the item instead.
  error = Caught([&] { root->AddChildReference(u"missing", 1); });
  EXPECT_EQ(error.GetCode(), kErrorItemNotFound);
  EXPECT_EQ(Common::WideToAscii(error.Describe()), "Item is not found");
  EXPECT_STREQ(error.GetTextField("Item"), "missing");
}

TEST_F(KelvetItemWriterTest, ReferenceToAnIncompleteItemIsAnErrorAndATrace) {
  auto root = StartSlice(AR_SLICE_FULL);
  auto partial = root->AddItem(u"partial");
  partial->WriteProperties(ParseJson("{}"));
  partial.reset();  // never completed
  root.reset();
  CommitSlice();

  TraceRecorder recorder;
  root = StartSlice(AR_SLICE_FULL);
  const Common::Error error = Caught([&] { root->AddChildReference(u"partial", kLastSliceId); });
  EXPECT_EQ(error.GetCode(), kErrorItemNotFound);
  EXPECT_STREQ(error.GetTextField("Item"), "partial");
  EXPECT_EQ(archive_->FindItem("partial", CurrentSlice()), nullptr) << "no reference was added";
  bool traced = false;
  for (const auto& line : recorder.Lines(0x2A0)) {
    traced = traced || (line.level == 4 && line.text == "Archive A1: Try to add reference on incomplete item: partial");
  }
  EXPECT_TRUE(traced);
}

// Of the three links, x1 and x3 are made, while x2 is already taken and skipped with one trace. x2
// was put without data, so "<no stream>" shows that the jpeg bytes were not linked over it.
TEST_F(KelvetItemWriterTest, HardLinksSkipExistingAndMissingButStopOnOtherFailures) {
  auto root = StartSlice(AR_SLICE_FULL);
  PutItem(*root, u"photos/P1/assets/X1", R"({"id":"X1"})", "jpeg");
  PutItem(*root, u"albums/A1/x2", "{}");
  TraceRecorder recorder;
  root->ApplyHardLinks(u"photos/P1/assets/X1",
                       std::make_unique<LinkList>(LinkList{"albums/A1/x1", "albums/A1/x2", "albums/A1/x3"}), false);
  const std::uint32_t slice = CurrentSlice();
  EXPECT_EQ(EngineRead("albums/A1/x1", slice, 0), "jpeg");
  EXPECT_EQ(EngineRead("albums/A1/x2", slice, 0), "<no stream>") << "the existing item stays";
  EXPECT_EQ(EngineRead("albums/A1/x3", slice, 0), "jpeg");
  ASSERT_EQ(recorder.Lines(0x2A0).size(), 1u);
  EXPECT_EQ(recorder.Lines(0x2A0)[0].number, 0x47u);

  // A missing target is traced and skipped too.
  root->ApplyHardLinks(u"photos/none", std::make_unique<LinkList>(LinkList{"albums/A1/x4"}), false);
  EXPECT_EQ(archive_->FindItem("albums/A1/x4", slice), nullptr);
  root->ApplyHardLinks(u"photos/P1/assets/X1", nullptr, false);

  // A link key that would leave the item tree ends the operation.
  const Common::Error error = Caught([&] {
    root->ApplyHardLinks(u"photos/P1/assets/X1", std::make_unique<LinkList>(LinkList{"../x5", "albums/A1/x6"}), false);
  });
  // The bad key stands first in the list, so the absence of x6 shows that links after a failure
  // are not made. The outer error names the operation, its reason holds the cause.
  EXPECT_EQ(error.GetCode(), kErrorMakeLink);
  EXPECT_EQ(Common::WideToAscii(error.Describe()), "Failed to make item link.");
  EXPECT_EQ(error.GetReason().GetCode(), kErrorInvalidData);
  EXPECT_EQ(archive_->FindItem("albums/A1/x6", slice), nullptr);
}

TEST_F(KelvetItemWriterTest, KeysWithEmptyDotOrNulSegmentsAreRefused) {
  auto root = StartSlice(AR_SLICE_FULL);
  // Three methods that take a key are tried with each entry. The last entry is built with a length
  // of 3, as the string would otherwise end at its zero unit and be just "a".
  const Common::UString bad[] = {u"",   u"a//b",  u"/a",     u"a/", u".",
                                 u"..", u"a/./b", u"a/../b", u"..", Common::UString(u"a\0b", 3)};
  for (const Common::UString& path : bad) {
    SCOPED_TRACE(Common::WideToAscii(path));
    Common::Error error = Caught([&] { root->AddItem(path); });
    EXPECT_EQ(error.GetCode(), kErrorInvalidData);
    EXPECT_EQ(Common::WideToAscii(error.Describe()), "Invalid item path.");
    EXPECT_EQ(Caught([&] { root->DeleteItem(path); }).GetCode(), kErrorInvalidData);
    EXPECT_EQ(Caught([&] { root->AddItemWithEmptyStream(path, 0); }).GetCode(), kErrorInvalidData);
  }
  // "a" with a 0 unit must not write the item "a".
  EXPECT_EQ(archive_->FindItem("a", CurrentSlice()), nullptr);
  auto child = root->AddItem(u"a");
  EXPECT_EQ(Caught([&] { child->AddItem(u".."); }).GetCode(), kErrorInvalidData);
  EXPECT_EQ(Caught([&] { child->AddItem(u""); }).GetCode(), kErrorInvalidData);
  // Dots inside a segment are ordinary characters.
  EXPECT_NO_THROW(child->AddItem(u".version"));
  EXPECT_NO_THROW(child->AddItem(u"IMG_0001.JPG"));
}

TEST_F(KelvetItemWriterTest, EmptyStreamItemsStayIncompleteAndCompleteOnRootDoesNothing) {
  auto root = StartSlice(AR_SLICE_FULL);
  root->AddItemWithEmptyStream(u"chunks", 3);
  root->Complete();
  auto item = archive_->FindItem("chunks", CurrentSlice());
  ASSERT_NE(item, nullptr);
  EXPECT_FALSE(item->IsComplete());
  EXPECT_TRUE(item->HasStream(3));
  EXPECT_EQ(item->GetReadStream(3)->GetSize(), 0u);

  auto writer = root->AddItem(u"sized");
  // No byte is written to stream 0; its size of 42 comes from SetStreamSize alone.
  writer->SetStreamSize(0, 42);
  writer->Complete();
  auto sized = archive_->FindItem("sized", CurrentSlice());
  EXPECT_TRUE(sized->IsComplete());
  EXPECT_EQ(sized->GetReadStream(0)->GetSize(), 42u);
}

}  // namespace
}  // namespace ArchiveServer
