/*
 * Tests the directory and iterator decorators: which entries they hide, where errors end up, and
 * what kind of object each open returns. Fakes script listings and failures, while a real
 * temporary directory serves the path and comparison tests. The rule behind many of the checks is
 * that an error moves from the inner object to its decorator, leaving the inner one without an
 * error. Opens return raw pointers, which Own takes over.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "file/posix_dir.h"
#include "file/temp_dir_test_util.h"
#include "vfs/file_obj_delegate.h"
#include "vfs/idir_delegate.h"
#include "vfs/root_decorator.h"
#include "vfs/vfs_test_util.h"

namespace FileManagement {
namespace {

using Testing::FakeDir;
using Testing::FakeEntry;
using Testing::FakeLog;
using Testing::ListNames;
using Testing::Own;
using Testing::U8;

// Each call makes its own script and log, so fakes share no state. With failOpens set, opening
// something in the directory fails, while the directory itself can still be decorated.
std::unique_ptr<FakeDir> MakeFake(std::vector<FakeEntry> entries, bool failOpens = false) {
  auto script = std::make_shared<FakeDir::Script>();
  script->entries = std::move(entries);
  script->failOpens = failOpens;
  return std::make_unique<FakeDir>(u"/fake/", script, std::make_shared<FakeLog>());
}

// Types 132 and 139 are hidden. The cases place them first, in a row, in the middle and last,
// because skipping is needed both before the first entry is read and after each step.
TEST(FilteredIteratorTest, ListingsHideTheSpecialFileTypes) {
  struct Case {
    const char* what;
    std::vector<FakeEntry> entries;
    std::vector<std::string> shown;
  } cases[] = {
      {"none hidden", {{u"a", 0}, {u"b", 128}}, {"a", "b"}},
      {"first hidden", {{u"x", 132}, {u"a", 0}}, {"a"}},
      {"first two hidden", {{u"x", 139}, {u"y", 132}, {u"a", 128}}, {"a"}},
      {"hidden between and at the end", {{u"a", 0}, {u"x", 132}, {u"y", 139}, {u"b", 5}, {u"z", 139}}, {"a", "b"}},
      {"all hidden", {{u"x", 132}, {u"y", 139}}, {}},
      {"neighbours of the hidden types stay",
       {{u"a", 131}, {u"b", 133}, {u"c", 137}, {u"d", 140}},
       {"a", "b", "c", "d"}},
      {"empty", {}, {}},
  };
  for (const Case& c : cases) {
    // The entries are copied into the fake, so the case table stays intact for the comparison
    // below.
    FilteredDir dir(MakeFake(c.entries));
    EXPECT_EQ(ListNames(Own(dir.GetIterator()).get()), c.shown) << c.what;
  }
}

// Walks a single entry to the end, then steps once more.
TEST(FilteredIteratorTest, AnEndedIteratorNoLongerReachesItsInnerIterator) {
  FilteredIterator entry(std::make_unique<Testing::FakeIterator>(std::vector<FakeEntry>{{u"a", 0}}));
  EXPECT_EQ(U8(entry.GetName()), "a");
  entry.Next();
  // Stepping past the only entry raises end of file, which must be readable on the decorator and
  // gone from the inner iterator.
  EXPECT_EQ(entry.LastError().GetCode(), FileErrors::kEndOfFile);
  EXPECT_FALSE(entry.GetInner()->HasError()) << "the end moved into the decorator";
  // After the end, the type and name are fixed "nothing" values, not those of the last entry.
  EXPECT_EQ(entry.GetFileType(), kBadIteratorFileType);
  EXPECT_EQ(entry.GetName(), nullptr);
  // A further Next must stop in the decorator; the inner iterator is already at its end.
  entry.Next();
  EXPECT_FALSE(entry.GetInner()->HasError()) << "Next reached the inner iterator";
}

TEST(IteratorDelegateTest, WithoutInnerIteratorOperationsAreNotSupported) {
  IteratorDelegate entry(nullptr);
  // The name is asked for first because this call is what raises the error checked next.
  EXPECT_EQ(entry.GetName(), nullptr);
  EXPECT_EQ(entry.LastError().GetCode(), FileErrors::kNotSupported);
  // The recorded location is the error helper's destructor, not the method that was called.
  EXPECT_STREQ(entry.LastError().GetLocation().function, "~ErrorHelper");
}

class DecoratorOverTempDirTest : public ::testing::Test {
 protected:
  // Creates exactly two entries, "sub" and "file.txt"; the root listing test counts on that
  // number.
  void SetUp() override {
    std::filesystem::create_directory(temp_ / "sub");
    temp_.Write("file.txt", "x");
    root_ = MakeFilteredRootDir(std::make_unique<posix_dir>(temp_.Path()));
  }
  static std::string Path(i_dir& dir) { return U8(dir.GetFullPath()); }

  // Declared before root_, so the decorators over the directory are destroyed before the directory
  // object.
  TestTempDir temp_;
  std::unique_ptr<FilteredRootDir> root_;
};

TEST_F(DecoratorOverTempDirTest, TheErrorMovesAfterAFailedOpen) {
  auto sub = Own(root_->OpenDir(u"sub"));
  ASSERT_NE(sub, nullptr);
  // The cast gives access to GetInner, needed to see that the inner directory has no error left.
  auto* decorator = dynamic_cast<FileObjDelegate<i_dir>*>(sub.get());
  ASSERT_NE(decorator, nullptr);

  EXPECT_EQ(sub->OpenI(u"missing.txt", 1), nullptr);
  EXPECT_EQ(sub->LastError().GetCode(), FileErrors::kNotFound);
  EXPECT_FALSE(decorator->GetInner()->HasError()) << "the inner directory keeps the error";

  // The next operation that succeeds leaves the decorator at success.
  EXPECT_NE(Own(sub->GetIterator()), nullptr);
  // Success replaces the earlier failure without a call to ResetLastError.
  EXPECT_FALSE(sub->HasError());

  // The same on the VFS root itself.
  EXPECT_EQ(root_->OpenI(u"missing.txt", 1), nullptr);
  EXPECT_EQ(root_->LastError().GetCode(), FileErrors::kNotFound);
  EXPECT_FALSE(root_->GetInner()->HasError());
}

// The failed open comes first so that there is an error to reset. It is raised once, so the first
// name in the loop, "..", is the one that meets it.
TEST_F(DecoratorOverTempDirTest, DotAndDotDotOnTheRootGiveTheRootWithItsErrorReset) {
  EXPECT_EQ(root_->OpenI(u"missing.txt", 1), nullptr);
  ASSERT_TRUE(root_->HasError());
  for (const char16_t* name : {u"..", u"."}) {
    auto again = Own(root_->OpenDir(name));
    ASSERT_NE(again, nullptr) << U8(name);
    EXPECT_NE(dynamic_cast<FilteredRootDir*>(again.get()), nullptr) << U8(name);
    // A null full path marks the root, although its listing still shows the temporary directory's
    // two entries.
    EXPECT_EQ(again->GetFullPath(), nullptr);
    EXPECT_EQ(ListNames(Own(again->GetIterator()).get()).size(), 2u) << U8(name);
  }
  EXPECT_FALSE(root_->HasError());
}

// Going up from "sub" yields an ordinary directory again, not the root: the parent has a real
// path, while the root has none.
TEST_F(DecoratorOverTempDirTest, DirectoriesBelowTheRootKeepTheRoot) {
  auto sub = Own(root_->OpenDir(u"sub"));
  ASSERT_NE(sub, nullptr);
  EXPECT_NE(dynamic_cast<FilteredDirWithRoot*>(sub.get()), nullptr);
  EXPECT_EQ(dynamic_cast<FilteredRootDir*>(sub.get()), nullptr);
  EXPECT_EQ(Path(*sub), temp_.Path() + "/sub/");

  // Directories opened from it are of the same kind, listings are filtered.
  auto parent = Own(sub->OpenDir(u".."));
  ASSERT_NE(parent, nullptr);
  EXPECT_NE(dynamic_cast<FilteredDirWithRoot*>(parent.get()), nullptr);
  EXPECT_EQ(Path(*parent), temp_.Path() + "/");
  // The temporary iterator lives until the end of the full expression, so the cast pointer is
  // still valid when compared.
  EXPECT_NE(dynamic_cast<FilteredIterator*>(Own(parent->GetIterator()).get()), nullptr);

  // The result is 1 when the argument lies below the directory, 0 for the same directory and 2 for
  // null. Separately opened objects for one directory compare as 0, so object identity does not
  // decide.
  EXPECT_EQ(root_->CompareDir(sub.get()), 1);
  EXPECT_EQ(root_->CompareDir(Own(root_->OpenDir(u".")).get()), 0);
  EXPECT_EQ(root_->CompareDir(nullptr), 2);
  EXPECT_EQ(parent->CompareDir(sub.get()), 1);
  EXPECT_EQ(sub->CompareDir(Own(parent->OpenDir(u"sub")).get()), 0);
}

// On a plain POSIX system ".." of "/" is "/" again; here it leads out to the root above,
// recognised by its type and null path.
TEST_F(DecoratorOverTempDirTest, DotDotOnTheFileSystemTopGivesTheVfsRoot) {
  // The path objects are only text: nothing of "/" is read here.
  auto top = Own(root_->OpenDir(u"/"));
  ASSERT_NE(top, nullptr);
  EXPECT_EQ(Path(*top), "/");
  auto up = Own(top->OpenDir(u".."));
  ASSERT_NE(up, nullptr);
  EXPECT_NE(dynamic_cast<FilteredRootDir*>(up.get()), nullptr);
  EXPECT_EQ(up->GetFullPath(), nullptr);
}

// The cast to posix_dir succeeds only on the bare directory, so it shows that no decorator was put
// around the result.
TEST_F(DecoratorOverTempDirTest, SpecialAndReadWriteDirectoriesComeBackUndecorated) {
  auto special = Own(root_->OpenSpecialDir(149));
  EXPECT_NE(dynamic_cast<posix_dir*>(special.get()), nullptr);
  auto sub = Own(root_->OpenDir(u"sub"));
  auto writable = Own(sub->OpenRIODir());
  EXPECT_NE(dynamic_cast<posix_dir*>(writable.get()), nullptr);
}

TEST(RootDecoratorTest, AFailedOpenGivesNoneAndKeepsTheFailure) {
  // The fake fails every open, so the missing second directory plays no part in this test.
  auto root = std::make_unique<FilteredRootDir>(MakeFake({}, true), nullptr);
  EXPECT_EQ(root->OpenDir(u"sub"), nullptr);
  // The failure is the fake's own "not found", not a general "not supported".
  EXPECT_EQ(root->LastError().GetCode(), FileErrors::kNotFound);
}

// The table's function name is both the label and the location expected in the error. IOCTL
// expects "~ErrorHelper", as its error is recorded in the helper's destructor.
TEST(RootDecoratorTest, WithoutDirectoriesEveryOperationIsNotSupported) {
  auto root = MakeFilteredRootDir(nullptr);
  struct Case {
    const char* function;
    std::function<void(i_dir&)> call;
  } cases[] = {
      {"OpenI", [](i_dir& d) { EXPECT_EQ(Own(d.OpenI(u"x", 1)), nullptr); }},
      {"OpenDir", [](i_dir& d) { EXPECT_EQ(Own(d.OpenDir(u"x")), nullptr); }},
      {"GetIterator", [](i_dir& d) { EXPECT_EQ(Own(d.GetIterator()), nullptr); }},
      {"GetSelfIterator", [](i_dir& d) { EXPECT_EQ(Own(d.GetSelfIterator()), nullptr); }},
      {"OpenRIODir", [](i_dir& d) { EXPECT_EQ(Own(d.OpenRIODir()), nullptr); }},
      {"OpenSpecialDir", [](i_dir& d) { EXPECT_EQ(Own(d.OpenSpecialDir(143)), nullptr); }},
      {"DriveType", [](i_dir& d) { EXPECT_EQ(d.DriveType(), 0); }},
      {"~ErrorHelper", [](i_dir& d) { d.IOCTL(nullptr); }},
  };
  for (const Case& c : cases) {
    // Clears the previous case's error, so the one checked below must come from this call.
    root->ResetLastError();
    c.call(*root);
    EXPECT_EQ(root->LastError().GetCode(), FileErrors::kNotSupported) << c.function;
    EXPECT_EQ(U8(root->LastError().Describe()), "The operation is not supported.");
    EXPECT_STREQ(root->LastError().GetLocation().function, c.function);
  }
  // The path questions that follow have answers even without directories and must not raise an
  // error: backslash as separator, both slashes accepted, case ignored.
  root->ResetLastError();
  EXPECT_EQ(root->GetPathSeparator(), u'\\');
  EXPECT_TRUE(root->IsPathSeparator(u'/'));
  EXPECT_TRUE(root->IsPathSeparator(u'\\'));
  EXPECT_FALSE(root->IsCaseSensitive());
  EXPECT_FALSE(root->HasError());
  // "." and ".." still give a root, also without directories.
  EXPECT_NE(Own(root->OpenDir(u"..")), nullptr);
}

// The inner directory fails before it is decorated, so this covers the error taken over on
// construction, not one raised through the decorator.
TEST(DirDecoratorTest, ADecoratorOverABadDirectoryTakesItsError) {
  auto inner = MakeFake({});
  EXPECT_EQ(inner->OpenI(u"x", 1), nullptr);
  ASSERT_TRUE(inner->HasError());
  FilteredDir dir(std::move(inner));
  EXPECT_EQ(dir.LastError().GetCode(), FileErrors::kNotFound);
  // The error was moved, not copied: the inner directory no longer has it.
  EXPECT_FALSE(dir.GetInner()->HasError());
}

}  // namespace
}  // namespace FileManagement
