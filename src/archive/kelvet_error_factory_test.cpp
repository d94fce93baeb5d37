/*
 * Checks how engine failures surface as exceptions, from the bare mapping up to the bindings that
 * use it. A table drives the real factory through pairs of status and mask and compares the code,
 * text and record fields of what it throws. A factory that returns instead of throwing then shows
 * how a binding behaves when that contract is broken. The remaining tests provoke failures on a
 * real archive in a temporary directory, so each depends on the slice state and the items set up
 * before the failing call.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "archive/archive_api_remote.h"
#include "archive/archive_errors.h"
#include "archive/archive_test_util.h"
#include "common/error_test_util.h"
#include "common/utf8.h"

namespace ArchiveServer {
namespace {

using Common::Testing::Caught;

// An error without fields may give null, which a std::string must not be built from, so it becomes
// the empty string.
std::string FieldNames(const Common::Error& error) {
  const char* names = error.GetFieldNames();
  return names ? names : "";
}

TEST(KelvetErrorFactoryTest, StatusAndMaskGiveCodeAndRecordFields) {
  struct Row {
    int status;
    std::uint32_t mask;
    std::uint32_t code;
  };
  // Statuses and codes are plain numbers, so a changed constant fails here. For -5001 the mask
  // decides: item, stream and link give 0x2A00045, archive and slice 0x2A00025, directories the
  // generic 0x2A00001. For -5006 and -5014 it makes no difference. -5003 and -5008 have no case of
  // their own and fall to the generic code.
  const Row rows[] = {
      {-5001, Kelvet::kMaskItem, 0x2A00045},           {-5001, Kelvet::kMaskStream, 0x2A00045},
      {-5001, Kelvet::kMaskLink, 0x2A00045},           {-5001, Kelvet::kMaskArchive, 0x2A00025},
      {-5001, Kelvet::kMaskSlice, 0x2A00025},          {-5001, Kelvet::kMaskLocalDirectory, 0x2A00001},
      {-5001, Kelvet::kMaskCloudDirectory, 0x2A00001}, {-5002, Kelvet::kMaskArchive, 0x2A00028},
      {-5015, Kelvet::kMaskItem, 0x2A00028},           {-5002, Kelvet::kMaskLocalDirectory, 0x2A00001},
      {-5006, Kelvet::kMaskClient, 0x2A00048},         {-5006, Kelvet::kMaskStream, 0x2A00048},
      {-5014, Kelvet::kMaskArchive, 0x2A00026},        {-5014, Kelvet::kMaskClient, 0x2A00026},
      {-5099, Kelvet::kMaskLink, 0x2A00047},           {-5099, Kelvet::kMaskItem, 0x2A00001},
      {-5003, Kelvet::kMaskItem, 0x2A00001},           {-5008, Kelvet::kMaskArchive, 0x2A00001},
  };
  auto factory = Kelvet::CreateErrorFactory();
  for (const Row& row : rows) {
    SCOPED_TRACE("status " + std::to_string(row.status) + " mask " + std::to_string(row.mask));
    EXPECT_EQ(Kelvet::GetErrorCode(row.status, row.mask), row.code);

    const Common::Error plain = Caught([&] { factory->Throw(row.status, row.mask, "Failed.", ERROR_LOCATION); });
    EXPECT_EQ(plain.GetCode(), row.code);
    EXPECT_EQ(Common::WideToAscii(plain.Describe()), "Failed.");
    EXPECT_EQ(GetErrorStatus(plain), row.status);
    EXPECT_EQ(plain.GetTextField("Item"), nullptr);
    // The full list of names also proves that no field beyond the expected ones was added, which
    // looking up single fields would not show.
    EXPECT_EQ(FieldNames(plain), "Error,$module");

    const Common::Error item =
        Caught([&] { factory->ThrowForItem(row.status, row.mask, "Failed item.", "photos/P1", ERROR_LOCATION); });
    EXPECT_EQ(item.GetCode(), row.code);
    EXPECT_EQ(Common::WideToAscii(item.Describe()), "Failed item.");
    EXPECT_EQ(GetErrorStatus(item), row.status);
    ASSERT_NE(item.GetTextField("Item"), nullptr);
    EXPECT_STREQ(item.GetTextField("Item"), "photos/P1");
    EXPECT_EQ(FieldNames(item), "Error,Item,$module");
  }
}

// A factory that does not throw, to show the bindings' guard.
class ReturningFactory final : public Kelvet::ErrorFactory {
 public:
  // Both methods return normally, which breaks the rule that a factory must leave by an exception.
  void Throw(int, std::uint32_t, const char*, const Common::ErrorLocation&) override {}
  void ThrowForItem(int, std::uint32_t, const char*, const std::string&, const Common::ErrorLocation&) override {}
};

// A binding cannot go on after a failed engine call, so it raises std::logic_error itself if the
// factory comes back.
TEST(KelvetErrorFactoryTest, BindingThrowsLogicErrorWhenFactoryReturns) {
  TestTempDir dir;
  vqn_process* process = nullptr;
  ASSERT_EQ(vqn_process_alloc(&process), 0);
  auto api = Kelvet::Remote::Api::Create(std::make_shared<ReturningFactory>(), process);
  auto directory = api->OpenLocalDirectory(dir.Path());
  auto archive = api->CreateArchive();
  ASSERT_EQ(archive->Open(*directory, "a.orkx", AR_MODE_APPEND), 0);
  try {
    archive->AddItem("x", 0);  // no open slice
    FAIL() << "no exception";
  } catch (const std::logic_error& error) {
    EXPECT_STREQ(error.what(), "Error factory did not throw the error.");
  }
}

class KelvetBindingsTest : public Testing::ArchiveTest {};

// Runs through the failures in an order that matters: first without a slice, then with a first
// slice holding "target", then with a second slice after a commit.
TEST_F(KelvetBindingsTest, WrappersRaiseTheirTextsMasksAndItems) {
  // No open slice: the engine's state failure becomes the generic code.
  Common::Error error = Caught([&] { archive_->AddItem("a/b", 0); });
  EXPECT_EQ(error.GetCode(), 0x2A00001u);
  EXPECT_EQ(Common::WideToAscii(error.Describe()), "Failed to add item.");
  EXPECT_STREQ(error.GetTextField("Item"), "a/b");
  EXPECT_EQ(GetErrorStatus(error), AR_ERR_STATE);

  auto root = StartSlice(AR_SLICE_FULL);
  PutItem(*root, u"target", "{}");
  // The record names the missing target, not the link. The failed call leaves no link behind, or
  // the next AddItemLink of the same name would throw outside Caught.
  error = Caught([&] { archive_->AddItemLink("link", "missing"); });
  EXPECT_EQ(error.GetCode(), 0x2A00045u);
  EXPECT_EQ(Common::WideToAscii(error.Describe()), "Item not found.");
  EXPECT_STREQ(error.GetTextField("Item"), "missing");

  archive_->AddItemLink("link", "target");
  // The same call again: now the name is taken, and the record names the link instead of the
  // target.
  error = Caught([&] { archive_->AddItemLink("link", "target"); });
  EXPECT_EQ(error.GetCode(), 0x2A00047u);
  EXPECT_EQ(Common::WideToAscii(error.Describe()), "Item link already exists.");
  EXPECT_STREQ(error.GetTextField("Item"), "link");
  EXPECT_EQ(GetErrorStatus(error), AR_ERR_EXISTS);

  // A reference points into an earlier slice, so the first is committed and a second opened. Slice
  // 1 then exists, and the failure comes from the item it lacks.
  root.reset();
  CommitSlice();
  root = StartSlice(AR_SLICE_FULL);
  error = Caught([&] { archive_->AddItemReference("nothing", 1, 1); });
  EXPECT_EQ(GetErrorStatus(error), AR_ERR_NOT_FOUND);
  EXPECT_EQ(error.GetCode(), 0x2A00045u);
  EXPECT_EQ(Common::WideToAscii(error.Describe()), "Item not found.");

  // Missing items and archives are answered, not raised, where the caller judges them.
  EXPECT_EQ(archive_->FindItem("nothing", 0xFFFFFFFF), nullptr);
  EXPECT_FALSE(directory_->Delete("none.orkx"));
}

// The iterator stands on its first entry as soon as it is built, so HasCurrent must be asked
// before GetName or MoveNext.
TEST_F(KelvetBindingsTest, DirectoryIteratorOverEmptyDirectoryHasNoEntry) {
  TestTempDir empty;
  auto directory = api_->OpenLocalDirectory(empty.Path());
  Kelvet::IO::DirectoryIterator iterator(directory);
  EXPECT_FALSE(iterator.HasCurrent());

  Kelvet::IO::DirectoryIterator full(directory_);
  ASSERT_TRUE(full.HasCurrent());
  bool found = false;
  // The archive may stand anywhere among the entries, so the loop goes through them all and
  // remembers a match.
  for (; full.HasCurrent(); full.MoveNext()) found = found || std::string(full.GetName()) == "a.orkx";
  EXPECT_TRUE(found);
}

// The fixture already holds a.orkx open for writing. Open returns its status instead of throwing,
// so the test maps it to a code by hand.
TEST_F(KelvetBindingsTest, SecondWriterIsRefusedAsLocked) {
  auto second = api_->CreateArchive();
  const int status = second->Open(*directory_, "a.orkx", AR_MODE_APPEND);
  EXPECT_EQ(status, AR_ERR_LOCKED);
  EXPECT_EQ(Kelvet::GetErrorCode(status, Kelvet::kMaskArchive), 0x2A00028u);
}

}  // namespace
}  // namespace ArchiveServer
