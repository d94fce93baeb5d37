/*
 * Checks the listing and single-entry iterators of posix_dir against real directories. The tests
 * make entries in a temporary directory, ask a posix_dir for an iterator and compare its answers
 * with what was written or with a direct lstat. Errors live in two places: reaching the end or
 * failing to examine an entry shows in the iterator's LastError, while failing to make an iterator
 * or to open an entry shows in the directory's.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <string>

#include "common/code_page.h"
#include "file/posix_dir.h"
#include "file/temp_dir_test_util.h"

namespace {

class DirIteratorTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = std::make_unique<posix_dir>(temp_.Path()); }
  std::unique_ptr<i_dir::iterator> List() { return std::unique_ptr<i_dir::iterator>(dir_->GetIterator()); }

  // Members are destroyed in reverse order, so dir_ goes before the temporary directory it names.
  TestTempDir temp_;
  std::unique_ptr<posix_dir> dir_;
};

TEST_F(DirIteratorTest, EmptyDirectoryEndsAtOnce) {
  auto list = List();
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->LastError().GetCode(), FileErrors::kEndOfFile);
  // With no current entry the queries fall back to fixed values: a null name, size 0, a mode of
  // all ones and one link.
  EXPECT_EQ(list->GetName(), nullptr);
  EXPECT_TRUE(list->IsHidden());
  EXPECT_EQ(list->GetSize(), 0u);
  EXPECT_EQ(list->GetUnixMode(), 0xFFFFFFFFu);
  EXPECT_EQ(list->GetLinkCount(), 1u);

  posix_dir gone(temp_ / "gone");
  EXPECT_EQ(gone.GetIterator(), nullptr);
  EXPECT_EQ(gone.LastError().GetCode(), FileErrors::kNotFound);
}

TEST_F(DirIteratorTest, ListingShowsEveryEntryButDots) {
  temp_.Write("a", "1");
  temp_.Write("b", "22");
  ASSERT_EQ(::mkdir((temp_ / "sub").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((temp_ / "target").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("target", (temp_ / "link").c_str()), 0);
  std::set<Common::UString> names;
  // An error ends the loop, so no query inside it may set one for a healthy entry; otherwise names
  // would come out short.
  for (auto list = List(); !list->HasError(); list->Next()) {
    const Common::UString name = list->GetName();
    names.insert(name);
    const std::uint32_t type = list->GetFileType();
    if (name == u"a" || name == u"b") {
      EXPECT_EQ(type, kFileTypeRegular);
      EXPECT_EQ(list->GetSize(), name == u"a" ? 1u : 2u);
      EXPECT_EQ(list->GetLinkCount(), 1u);
      EXPECT_EQ(list->ReadSymLink(), nullptr);
    } else if (name == u"link") {
      // The link points at a directory, so following it would report the wrong type here.
      EXPECT_EQ(type, kFileTypeSymLink);
      EXPECT_EQ(Common::UString(list->ReadSymLink()), u"target");
    } else {
      EXPECT_EQ(type, kFileTypeDirectory);
    }
    EXPECT_FALSE(list->IsHidden());
  }
  EXPECT_EQ(names, (std::set<Common::UString>{u"a", u"b", u"sub", u"target", u"link"}));
}

TEST_F(DirIteratorTest, EntryRemovedBeforeItsQueryStopsTheListing) {
  temp_.Write("only", "data");
  auto list = List();
  ASSERT_FALSE(list->HasError());
  // The listing already holds the name; the entry is first examined by GetSize below, after it has
  // gone.
  ASSERT_EQ(::unlink((temp_ / "only").c_str()), 0);
  EXPECT_EQ(list->GetSize(), 0u);
  EXPECT_EQ(list->LastError().GetCode(), FileErrors::kNotFound);
  // The error is sticky: Next neither clears it nor turns it into the end of the listing.
  list->Next();
  EXPECT_EQ(list->LastError().GetCode(), FileErrors::kNotFound);
}

TEST_F(DirIteratorTest, AttributesOfOneEntry) {
  const std::string path = temp_.Write("f", "12345");
  // utimes takes the access time first, then the modification time in seconds and microseconds: 1
  // s + 999900 us is 1999.9 ms, reported as 1999.
  struct timeval times[2] = {{3, 0}, {1, 999900}};
  ASSERT_EQ(::utimes(path.c_str(), times), 0);
  std::unique_ptr<i_dir::iterator> entry(dir_->GetIterator(u"f"));
  ASSERT_NE(entry, nullptr);
  struct stat st {};
  ::lstat(path.c_str(), &st);
  EXPECT_EQ(entry->GetModificationTime(), 1999);
  EXPECT_EQ(entry->GetAccessTime(), 3000);
  EXPECT_EQ(entry->GetUnixMode(), st.st_mode);
  EXPECT_EQ(entry->GetUnixUid(), st.st_uid);
  EXPECT_EQ(entry->GetInode(), st.st_ino);
  // st_blocks counts units of 512 bytes, whatever the block size of the file system.
  EXPECT_EQ(entry->GetAllocatedSize(), static_cast<std::uint64_t>(st.st_blocks) * 512);
  EXPECT_EQ(entry->GetDOSAttributes(), 0xFFFFFFFFu);
  EXPECT_EQ(entry->GetCreationTime(), 0);
  EXPECT_EQ(Common::UString(entry->GetShortName()), u"f");
  entry->Next();
  EXPECT_EQ(entry->LastError().GetCode(), FileErrors::kNotSupported);
}

TEST_F(DirIteratorTest, SelfIteratorOfTheRootIsNamedSlash) {
  // The root has no last path component to serve as a name, so the slash itself is expected.
  posix_dir root("/");
  std::unique_ptr<i_dir::iterator> self(root.GetSelfIterator());
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(Common::UString(self->GetName()), u"/");
  EXPECT_EQ(self->GetFileType(), kFileTypeDirectory);
}

TEST_F(DirIteratorTest, IteratorOutlivesItsDirectoryAndOpensEntries) {
  temp_.Write("x", "payload");
  auto list = List();
  dir_.reset();
  posix_dir again(temp_.Path());
  // OpenI only borrows the iterator; list still owns it and moves it on below.
  std::unique_ptr<ri_file> file(again.OpenI(list.get(), 0));
  ASSERT_NE(file, nullptr);
  char buffer[7];
  file->Read(buffer, 7);
  EXPECT_EQ(std::string(buffer, 7), "payload");
  list->Next();
  EXPECT_EQ(again.OpenI(list.get(), 0), nullptr);
  EXPECT_EQ(again.LastError().GetCode(), FileErrors::kOpenError);
}

}  // namespace
