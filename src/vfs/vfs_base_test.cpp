/*
 * Checks the simple VFSs and their helpers in two ways. The first tests put a scripted fake
 * directory under a VFS and read from its log which paths were opened and which credentials
 * arrived. The later ones run the local provider over a temporary folder and compare paths, URIs
 * and file contents with what is on disk. Thrown errors are matched by code, and in some cases by
 * text and fields too.
 */
#include "vfs/vfs_base.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/utf8.h"
#include "file/posix_dir.h"
#include "file/temp_dir_test_util.h"
#include "vfs/root_decorator.h"
#include "vfs/vfs_local.h"
#include "vfs/vfs_test_util.h"

namespace FileManagement {
namespace {

using Testing::FakeDir;
using Testing::FakeEntry;
using Testing::FakeLog;
using Testing::Own;
using Testing::ExpectThrown;
using Testing::Thrown;
using Testing::U8;

Common::UString W(const std::string& text) { return Common::ConvertFromUtf8(text); }

// The script and the log are shared with the directory that Make returns, so a test can still set
// failures and read the log after the VFS has taken the directory over.
struct FakeRoot {
  std::shared_ptr<FakeDir::Script> script = std::make_shared<FakeDir::Script>();
  std::shared_ptr<FakeLog> log = std::make_shared<FakeLog>();
  std::unique_ptr<i_dir> Make() { return std::make_unique<FakeDir>(u"/", script, log); }
};

// Each location must reach the root's OpenDir as exactly one path. Only "file:" texts are
// rewritten; the "smb:" row shows that another scheme passes through as it is.
TEST(SimpleVfs2Test, LocationsBecomePathsBelowTheRoot) {
  struct Case {
    const char16_t* location;
    const char16_t* opened;
  } cases[] = {
      {u"/tmp/x", u"/tmp/x"},
      {u"file:/tmp/a%20b", u"/tmp/a b"},
      {u"file:///tmp", u"///tmp"},
      {u"file://server/share/p", u"\\\\server/share/p"},
      {u"smb://server/p", u"smb://server/p"},
      {u"relative/dir", u"relative/dir"},
  };
  for (const Case& c : cases) {
    FakeRoot root;
    auto vfs = CreateSimpleVFS2(u"avfs:/localos", root.Make(), c.location);
    auto dir = vfs->OpenRootDir();
    ASSERT_NE(dir, nullptr);
    ASSERT_EQ(root.log->openedDirs.size(), 1u);
    EXPECT_EQ(U8(root.log->openedDirs[0]), U8(c.opened)) << U8(c.location);
  }
}

// The location is stored as given and escaped only when the URI is written, so the space turns
// into %20.
TEST(SimpleVfs2Test, TheUriCarriesTheLocationAsItsQuery) {
  FakeRoot root;
  auto vfs = CreateSimpleVFS2(u"avfs:/localos", root.Make(), u"/tmp/a b");
  EXPECT_EQ(U8(vfs->GetUri()), "avfs:/localos?/tmp/a%20b");
}

TEST(SimpleVfsTest, CredentialsReachTheDirectoriesOpened) {
  struct Case {
    const char* what;
    std::uint32_t ioctlError;
    std::uint32_t thrown;
  } cases[] = {
      {"accepted", 0, 0},
      {"not supported", FileErrors::kNotSupported, 0},
      {"0x40013", FileErrors::kAlreadyExists, 0},
      {"refused", FileErrors::kAccessDenied, FileErrors::kAccessDenied},
  };
  for (const Case& c : cases) {
    FakeRoot root;
    root.script->ioctlError = c.ioctlError;
    auto vfs = CreateSimpleVFS(root.Make(), u"avfs:/x");
    vfs->SetCredentials({u"user", u"secret"});
    if (c.thrown) {
      ExpectThrown([&] { vfs->OpenRootDir(); }, c.thrown);
    } else {
      EXPECT_NE(vfs->OpenRootDir(), nullptr) << c.what;
    }
    // The request must be made once even when it is refused. No path is expected, because
    // SimpleVFS hands credentials to the directory that is already open.
    EXPECT_EQ(root.log->credentialRequests, 1) << c.what;
    EXPECT_EQ(root.log->requestCode, 0x44575053u);
    EXPECT_EQ(U8(root.log->userName), "user");
    EXPECT_EQ(U8(root.log->password), "secret");
    EXPECT_FALSE(root.log->pathGiven);
  }
}

TEST(SimpleVfsTest, NoUserNameSendsNoCredentials) {
  FakeRoot root;
  auto vfs = CreateSimpleVFS(root.Make(), u"avfs:/x");
  EXPECT_NE(vfs->OpenRootDir(), nullptr);
  // A password without a user name is still no reason to send a request, as SetDirCredentials
  // looks at the user name only.
  vfs->SetCredentials({u"", u"secret"});
  EXPECT_NE(vfs->OpenRootDir(), nullptr);
  EXPECT_EQ(root.log->credentialRequests, 0);
}

// SimpleVFS2 asks its root and not the opened directory, so the request has to say which path the
// credentials are for.
TEST(SimpleVfs2Test, CredentialsNameThePathBeforeItIsOpened) {
  FakeRoot root;
  auto vfs = CreateSimpleVFS2(u"avfs:/x", root.Make(), u"/data");
  vfs->SetCredentials({u"user", u"pw"});
  EXPECT_NE(vfs->OpenRootDir(), nullptr);
  EXPECT_TRUE(root.log->pathGiven);
  EXPECT_EQ(U8(root.log->path), "/data");
}

TEST(SimpleVfsTest, WithoutDirectoryNothingOpens) {
  // Construction with a null directory must succeed; the error belongs to the first open.
  auto vfs = CreateSimpleVFS(nullptr, u"avfs:/x");
  ExpectThrown([&] { vfs->OpenRootDir(); }, FileErrors::kOpenError);
  auto vfs2 = CreateSimpleVFS2(u"avfs:/x", nullptr, u"/tmp");
  ExpectThrown([&] { vfs2->OpenRootDir(); }, FileErrors::kOpenError);
}

TEST(SimpleVfsTest, AFailedOpenThrowsTheDirectoryError) {
  FakeRoot root;
  // The open yields no directory, so the code that is thrown has to come from the object that was
  // asked.
  root.script->failOpens = true;
  auto vfs = CreateSimpleVFS(root.Make(), u"avfs:/x");
  ExpectThrown([&] { vfs->OpenRootDir(); }, FileErrors::kNotFound);
}

TEST(VfsHelpersTest, MakeIdByIterJoinsTheNameToTheQuery) {
  struct Case {
    const char16_t* uri;
    const char16_t* name;
    const char* result;
  } cases[] = {
      {u"avfs:/localos", u"n", "avfs:/localos?n"},
      {u"avfs:/localos?/tmp", u"n", "avfs:/localos?/tmp/n"},
      {u"avfs:/localos?/tmp/", u"a b", "avfs:/localos?/tmp/a%20b"},
  };
  for (const Case& c : cases) {
    Testing::FakeIterator entry({{c.name, 0}});
    EXPECT_EQ(U8(MakeIDByIter(c.uri, entry)), c.result);
  }
  // An iterator with no entries gives no name, which must end in an exception and not in a URI for
  // the directory itself.
  Testing::FakeIterator ended({});
  Common::Error e = Thrown([&] { MakeIDByIter(u"avfs:/localos", ended); }, FileErrors::kNotFound);
  EXPECT_EQ(U8(e.Describe()), "The specified file does not exist.");
}

TEST(VfsHelpersTest, JoinPathAddsOneSeparator) {
  OSFilesBasedPathSeparator separator;
  EXPECT_EQ(U8(JoinPath(u"", u"n", separator)), "n");
  EXPECT_EQ(U8(JoinPath(u"/a", u"n", separator)), "/a/n");
  EXPECT_EQ(U8(JoinPath(u"/a/", u"n", separator)), "/a/n");
}

class LocalVfsOverTempDirTest : public ::testing::Test {
 protected:
  // The tests rely on this layout: one directory, and one file whose old content shows whether an
  // open truncated it.
  void SetUp() override {
    std::filesystem::create_directory(temp_ / "sub");
    temp_.Write("file.txt", "old content");
  }
  // The local VFS of a location below the temporary folder.
  std::unique_ptr<VFS> OpenAt(const std::string& relative) { return provider_.OpenVfs(W(temp_ / relative)); }

  TestTempDir temp_;
  VFSProviderOSFiles provider_{Common::UriParts(u"avfs:/localos")};
};

TEST_F(LocalVfsOverTempDirTest, DirPathTextKeepsTheSeparatorOfDirectoriesOnly) {
  // The temporary VFS and directory live until the end of the full expression, long enough for the
  // path to be copied.
  EXPECT_EQ(U8(GetDirPathText(*OpenAt("sub")->OpenRootDir())), temp_ / "sub/");
  EXPECT_EQ(U8(GetDirPathText(*OpenAt("file.txt")->OpenRootDir())), temp_ / "file.txt");
  // A missing entry has no type to go by, so its path keeps the separator.
  EXPECT_EQ(U8(GetDirPathText(*OpenAt("missing")->OpenRootDir())), temp_ / "missing/");
  // An empty location gives the VFS root, which reports no path.
  EXPECT_EQ(U8(GetDirPathText(*provider_.OpenVfs(u"")->OpenRootDir())), "");
}

TEST_F(LocalVfsOverTempDirTest, OpenDirOpensBelowTheRoot) {
  auto vfs = OpenAt("");
  EXPECT_EQ(U8(vfs->OpenDir(u"sub")->GetFullPath()), temp_ / "sub/");
  EXPECT_EQ(U8(vfs->OpenDir(u"")->GetFullPath()), temp_.Path() + "/");
}

TEST_F(LocalVfsOverTempDirTest, EntryUrisNameFilesAndDirectories) {
  auto vfs = OpenAt("");
  auto root = vfs->OpenRootDir();
  std::vector<std::string> uris;
  auto entry = Own(root->GetIterator());
  ASSERT_NE(entry, nullptr);
  for (; !entry->HasError(); entry->Next()) uris.push_back(U8(vfs->GetEntryUri(*entry)));
  // The order of a directory listing is not fixed, so the URIs are sorted before they are
  // compared.
  std::sort(uris.begin(), uris.end());
  const std::string base = "avfs:/localos?" + temp_.Path();
  // The directory's URI ends with a separator because it comes from the opened directory's path;
  // the file's is joined from its name.
  EXPECT_EQ(uris, (std::vector<std::string>{base + "/file.txt", base + "/sub/"}));
  EXPECT_EQ(U8(vfs->GetDirUri(*root)), base + "/");
}

TEST_F(LocalVfsOverTempDirTest, CreateFileMakesOrOpensTheFileAtTheRootPath) {
  auto created = OpenAt("new.txt")->CreateFileUnlocked(false);
  ASSERT_NE(created, nullptr);
  created->Write("abc", 3);
  // The file object is released before the content is read back from disk.
  created.reset();
  EXPECT_EQ(ReadWholeFile(temp_ / "new.txt"), "abc");

  // An existing file is truncated by a create, kept by an open.
  OpenAt("file.txt")->CreateFile(false).reset();
  EXPECT_EQ(ReadWholeFile(temp_ / "file.txt"), "");
  temp_.Write("file.txt", "kept");
  auto opened = OpenAt("file.txt")->CreateFile(true);
  ASSERT_NE(opened, nullptr);
  opened->Write("K", 1);
  opened.reset();
  // Only the first letter changes, which shows that the open kept the content and that writing
  // began at the start.
  EXPECT_EQ(ReadWholeFile(temp_ / "file.txt"), "Kept");

  // A trailing separator is dropped when creating.
  OpenAt("made/")->CreateFile(false).reset();
  EXPECT_TRUE(std::filesystem::is_regular_file(temp_ / "made"));
}

TEST_F(LocalVfsOverTempDirTest, CreateFileErrors) {
  Common::Error missing = Thrown([&] { OpenAt("missing.txt")->CreateFile(true); }, FileErrors::kNotFound);
  EXPECT_EQ(U8(missing.Describe()), "Failed to browse the directory.");
  // The path in the error keeps its trailing separator, since the missing file could not be
  // identified as one.
  EXPECT_EQ(U8(missing.GetWideTextField("path")), temp_ / "missing.txt/");
  EXPECT_FALSE(std::filesystem::exists(temp_ / "missing.txt"));

  // The directory passes the existence check and is refused afterwards for the separator at the
  // end of its path.
  Common::Error directory = Thrown([&] { OpenAt("sub")->CreateFile(true); }, FileErrors::kCreateError);
  EXPECT_EQ(U8(directory.Describe()), "Error occurred while creating the file.");
  // The VFS root has no path, so there is no file name to create.
  ExpectThrown([&] { provider_.OpenVfs(u"")->CreateFile(false); }, FileErrors::kCreateError);
  // A create skips the existence check, so the missing parent folder is what makes this fail.
  ExpectThrown([&] { OpenAt("no/such/folder/f")->CreateFile(false); }, FileErrors::kNotFound);
}

}  // namespace
}  // namespace FileManagement
