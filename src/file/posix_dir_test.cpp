/*
 * Checks posix_dir from two sides: path handling on names such as /x that need not exist, and real
 * operations inside a temporary directory. The second kind runs in a fixture whose posix_dir is
 * built on that directory's path. Raw pointers that a test goes on using are wrapped at once, so
 * they are deleted even when an assertion returns early. A failed operation gives null plus an
 * error held by the directory object, so the error is read right after the call, before the next
 * operation on that object starts afresh.
 */
#include "file/posix_dir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "common/code_page.h"
#include "file/temp_dir_test_util.h"

namespace {

// Takes over a raw pointer that nothing else will delete. Null passes through, so a failed open
// can still be compared with nullptr.
template <typename T>
std::unique_ptr<T> Own(T* object) {
  return std::unique_ptr<T>(object);
}

class PosixDirTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = std::make_unique<posix_dir>(temp_.Path()); }
  // Declared before dir_ and therefore destroyed after it: the posix_dir goes first, the directory
  // under it last.
  TestTempDir temp_;
  std::unique_ptr<posix_dir> dir_;
};

TEST(PosixDirPathTest, NamesAreResolvedOnTheText) {
  // No directory /x is created, so the results must come from joining and reducing text. In
  // a/./b//../c the dot and the empty component drop out and .. cancels b, which leaves /x/a/c.
  // Climbing past the root stays at /, and an absolute name discards /x.
  posix_dir x("/x");
  struct Case {
    const char16_t* name;
    const char* path;
  } cases[] = {
      {u"a/./b//../c", "/x/a/c"}, {u"/etc", "/etc"}, {u"..", "/"}, {u"../..", "/"}, {u".", "/x"}, {u"", "/x"},
  };
  for (const Case& c : cases) {
    auto opened = Own(x.OpenDir(c.name));
    ASSERT_NE(opened, nullptr);
    EXPECT_EQ(opened->Path(), c.path);
  }
  // At the root the join must not double the slash: a gives /a, not //a.
  posix_dir root("/");
  EXPECT_EQ(Own(root.OpenDir(u".."))->Path(), "/");
  EXPECT_EQ(Own(root.OpenDir(u"a"))->Path(), "/a");
}

TEST(PosixDirPathTest, OpenDirOfFileMovesThePointerToTheLastComponent) {
  posix_dir x("/x");
  const char16_t* name = u"dir/sub/file.txt";
  auto sub = Own(x.OpenDirOfFile(&name));
  EXPECT_EQ(sub->Path(), "/x/dir/sub");
  EXPECT_EQ(Common::UString(name), u"file.txt");
  const char16_t* plain = u"file.txt";
  const char16_t* before = plain;
  auto same = Own(x.OpenDirOfFile(&plain));
  EXPECT_EQ(same->Path(), "/x");
  // A new object is required even for the same directory, because the caller deletes the result;
  // handing back x itself would destroy a stack object.
  EXPECT_NE(same.get(), &x);
  // Compares addresses, not text: a name without a slash must leave the pointer exactly where it
  // was.
  EXPECT_EQ(plain, before);
}

TEST(PosixDirPathTest, FullPathAndComparison) {
  EXPECT_EQ(Common::UString(posix_dir("/").GetFullPath()), u"/");
  // The full path ends in a slash so that a name can be appended directly; the root already has
  // one and gets no second.
  EXPECT_EQ(Common::UString(posix_dir("/home/u").GetFullPath()), u"/home/u/");
  posix_dir a("/a");
  posix_dir ab("/ab"), below("/a/b"), same("/a");
  // /ab shares the leading text /a but not a whole component, so it counts as unrelated (2), as do
  // a parent and null. An argument below gives 1, the same path 0.
  EXPECT_EQ(a.CompareDir(&ab), 2);
  EXPECT_EQ(a.CompareDir(&below), 1);
  EXPECT_EQ(a.CompareDir(&same), 0);
  EXPECT_EQ(a.CompareDir(&a), 0);
  EXPECT_EQ(below.CompareDir(&a), 2);
  EXPECT_EQ(posix_dir("/").CompareDir(&below), 1);
  EXPECT_EQ(a.CompareDir(nullptr), 2);
  EXPECT_EQ(a.DriveType(), 131);
  EXPECT_FALSE(a.IsPathSeparator(u'\\'));
  EXPECT_TRUE(a.IsCaseSensitive());
}

TEST(PosixDirPathTest, WorkingDirectoryIsTheOneAtTheFirstCall) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof(cwd)), nullptr);
  EXPECT_EQ(OpenWorkingDir()->Path(), cwd);
  TestTempDir elsewhere;
  ASSERT_EQ(::chdir(elsewhere.Path().c_str()), 0);
  // The process now stands in another directory, yet the path from the earlier call is expected.
  // This holds only if nothing in the process asked for the working directory from elsewhere
  // before.
  EXPECT_EQ(OpenWorkingDir()->Path(), cwd);
  // Goes back before the temporary directory is destroyed, so later tests do not run from a
  // removed directory.
  ASSERT_EQ(::chdir(cwd), 0);
}

TEST(PosixDirPathTest, SpecialDirectories) {
  posix_dir x("/x");
  struct Case {
    unsigned id;
    const char* path;
  } cases[] = {{143, "/usr/local"}, {149, "/tmp"}, {156, "/var/log"}};
  for (const Case& c : cases) EXPECT_EQ(Own(x.OpenSpecialDir(c.id))->Path(), c.path);

  const char* saved = std::getenv("HOME");
  // Copied because setenv may invalidate the pointer from getenv; afterwards that pointer only
  // tells whether HOME was set.
  const std::string savedHome = saved ? saved : "";
  ::setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(Own(x.OpenSpecialDir(144))->Path(), "/home/someone");
  EXPECT_EQ(Own(x.OpenSpecialDir(145))->Path(), "/home/someone");
  // A relative or empty HOME must fail just like a missing one, not be resolved against /x.
  for (const char* bad : {"relative/home", ""}) {
    ::setenv("HOME", bad, 1);
    EXPECT_EQ(x.OpenSpecialDir(144), nullptr);
    EXPECT_EQ(x.LastError().GetCode(), FileErrors::kOpenError);
  }
  ::unsetenv("HOME");
  EXPECT_EQ(x.OpenSpecialDir(145), nullptr);
  EXPECT_EQ(x.LastError().GetCode(), FileErrors::kOpenError);
  // If HOME was unset at the start, the unsetenv above has already restored that state.
  if (saved) ::setenv("HOME", savedHome.c_str(), 1);

  EXPECT_EQ(x.OpenSpecialDir(150), nullptr);
  EXPECT_EQ(x.LastError().GetCode(), FileErrors::kNotSupported);
  EXPECT_EQ(x.LastError().GetLocation().line, 794u);
}

TEST_F(PosixDirTest, OpeningAMissingFileNamesThePath) {
  EXPECT_EQ(dir_->OpenI(u"missing", 0), nullptr);
  EXPECT_EQ(dir_->LastError().GetCode(), FileErrors::kNotFound);
  EXPECT_EQ(dir_->LastError().Describe(), u"The specified file does not exist.");
  // The field holds the full joined path, not the bare name that was passed in; the errno sits one
  // level down, in the reason.
  EXPECT_EQ(dir_->LastError().GetTextField("path"), temp_ / "missing");
  EXPECT_EQ(dir_->LastError().GetReason().GetNumberField("code"), static_cast<std::uint64_t>(ENOENT));
  // The next operation on an entry starts afresh.
  temp_.Write("there", "x");
  EXPECT_NE(Own(dir_->OpenI(u"there", 0)), nullptr);
  EXPECT_FALSE(dir_->HasError());
}

TEST_F(PosixDirTest, WholeFileLocksAtOpen) {
  temp_.Write("f", "content");
  auto reader1 = Own(dir_->OpenI(u"f", 0));
  auto reader2 = Own(dir_->OpenI(u"f", 0));
  ASSERT_NE(reader1, nullptr);
  ASSERT_NE(reader2, nullptr);
  // Two readers share the lock, but a writer needs it alone. The outer error says access denied
  // and its reason names the failed lock.
  EXPECT_EQ(dir_->OpenO(u"f", 0), nullptr);
  EXPECT_EQ(dir_->LastError().GetCode(), FileErrors::kAccessDenied);
  EXPECT_EQ(dir_->LastError().GetReason().GetCode(), FileErrors::kLockFailed);
  EXPECT_EQ(dir_->Create(u"f", 0, nullptr), nullptr);
  EXPECT_EQ(dir_->LastError().GetCode(), FileErrors::kAccessDenied);
  // The refused Create must not have emptied the file, so the lock has to be won before the
  // content is cut.
  EXPECT_EQ(ReadWholeFile(temp_ / "f"), "content");
  // Without the whole-file lock the caller coordinates.
  auto free = Own(dir_->OpenIO(u"f", 1));
  EXPECT_NE(free, nullptr);
  reader1.reset();
  reader2.reset();
  // The object opened with flag 1 is still open here; it holds no whole-file lock and so does not
  // stand in the way.
  auto writer = Own(dir_->OpenO(u"f", 0));
  EXPECT_NE(writer, nullptr);
}

TEST_F(PosixDirTest, IteratorsForOneEntry) {
  temp_.Write(".profile", "x");
  auto entry = Own(dir_->GetIterator(u".profile"));
  ASSERT_NE(entry, nullptr);
  EXPECT_FALSE(dir_->HasError());
  EXPECT_TRUE(entry->IsHidden());
  EXPECT_EQ(entry->GetSize(), 1u);

  EXPECT_EQ(dir_->GetIterator(u"missing"), nullptr);
  EXPECT_EQ(dir_->LastError().GetCode(), FileErrors::kNotFound);

  // Building a posix_dir on a missing path is accepted; the error appears with the first operation
  // that touches the disk.
  posix_dir gone(temp_ / "gone");
  EXPECT_EQ(gone.GetSelfIterator(), nullptr);
  EXPECT_EQ(gone.LastError().GetCode(), FileErrors::kNotFound);
  auto self = Own(dir_->GetSelfIterator());
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(self->GetFileType(), kFileTypeDirectory);

  // An identifier from a listing finds the entry again.
  auto list = Own(dir_->GetIterator());
  // One file was written here, so the fresh listing is expected to stand on .profile without being
  // advanced.
  auto id = Own(list->GetID());
  auto again = Own(dir_->GetIterator(id.get()));
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(Common::UString(again->GetName()), u".profile");
  auto file = Own(dir_->OpenI(id.get(), 0));
  EXPECT_NE(file, nullptr);
  // The cast selects the identifier overload; a bare nullptr would fit the name overload equally
  // well and not compile.
  EXPECT_EQ(dir_->GetIterator(static_cast<const file_identifier*>(nullptr)), nullptr);
  EXPECT_EQ(dir_->LastError().GetCode(), FileErrors::kOpenError);
}

TEST_F(PosixDirTest, DriveSize) {
  std::uint64_t total = 0, free = 0, available = 0;
  dir_->GetDriveSize(total, free, available);
  EXPECT_FALSE(dir_->HasError());
  EXPECT_GT(total, 0u);
  EXPECT_LE(available, total);

  posix_dir gone(temp_ / "gone");
  gone.GetDriveSize(total, free, available);
  // The three variables still hold the first call's results, with a total above 0, so a sum of 0
  // shows that a failure clears them.
  EXPECT_EQ(total + free + available, 0u);
  EXPECT_EQ(gone.LastError().GetCode(), FileErrors::kNotFound);
  EXPECT_EQ(gone.LastError().GetTextField("path"), temp_ / "gone");
  EXPECT_EQ(gone.LastError().GetReason().GetNumberField("code"), static_cast<std::uint64_t>(ENOENT));
}

TEST_F(PosixDirTest, OutsideNamesAreCheckedAndLinksNotFollowed) {
  // The backslash is refused although posix_dir does not treat it as a separator. Tab, 0x7F and
  // 0x85 cover control characters below 0x20, at DEL and above it.
  for (const char16_t* bad : {u"", u".", u"..", u"a/b", u"a\\b", u"tab\there", u"\x7f", u"c1\x85"}) {
    EXPECT_FALSE(IsSafeEntryName(bad));
    EXPECT_EQ(dir_->OpenEntry(bad, O_RDONLY, 0, 0), nullptr);
    EXPECT_EQ(dir_->LastError().GetCode(), FileErrors::kOpenError);
  }
  EXPECT_FALSE(IsSafeEntryName(nullptr));
  EXPECT_TRUE(IsSafeEntryName(u"...hidden name"));
  temp_.Write("target", "secret");
  // The link leads to an existing file in the same directory, so the refusal can only come from
  // its being a link; ELOOP is what open reports for one with O_NOFOLLOW.
  ASSERT_EQ(::symlink((temp_ / "target").c_str(), (temp_ / "link").c_str()), 0);
  EXPECT_EQ(dir_->OpenEntry(u"link", O_RDONLY, 0, 0), nullptr);
  EXPECT_EQ(dir_->LastError().GetReason().GetNumberField("code"), static_cast<std::uint64_t>(ELOOP));
  auto created = Own(dir_->OpenEntry(u"new", O_RDWR | O_CREAT, 0, 0600));
  ASSERT_NE(created, nullptr);
  struct stat st {};
  ::stat((temp_ / "new").c_str(), &st);
  // 0600 has no group or other bits for a usual umask such as 022 to remove, so the mode can be
  // compared exactly.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
