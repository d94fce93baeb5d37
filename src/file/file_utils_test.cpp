/*
 * Runs the whole-file and folder helpers against a real temporary directory, and checks the fixed
 * folder numbers and the path text functions separately. Every fixture test gets a new temp_, so
 * files of one test do not reach another. Failures are caught by Thrown and examined as values:
 * the outer code names the helper's failure, the reason holds the file library's error. The test
 * of relative paths also depends on the state of the process, as the working directory may have
 * been fixed before it runs.
 */
#include "file/file_utils.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "common/code_page.h"
#include "file/posix_dir.h"
#include "file/temp_dir_test_util.h"

namespace {

Common::UString Wide(const std::string& text) { return Common::LocaleToUnicodeString(text.c_str()); }

// Returns the error a call throws, or a default one if it throws nothing, so a missing exception
// shows up as a wrong code in the caller's check. Exceptions of other types pass through to the
// test framework.
template <typename Call>
Common::Error Thrown(Call call) {
  try {
    call();
  } catch (const Common::Error& error) {
    return error;
  }
  return Common::Error();
}

class FileUtilsTest : public ::testing::Test {
 protected:
  TestTempDir temp_;
};

TEST_F(FileUtilsTest, ReadsAndWritesWholeFiles) {
  const Common::UString path = Wide(temp_ / "data.bin");
  // Includes 0 and 0xFF, which would expose handling of the content as text.
  const unsigned char bytes[] = {0, 1, 2, 0xFF};
  WriteBinaryFile(path, bytes, sizeof(bytes));
  BinaryData read = ReadBinaryFile(path);
  ASSERT_EQ(read.size, sizeof(bytes));
  EXPECT_EQ(std::memcmp(read.data.get(), bytes, sizeof(bytes)), 0);

  // An empty write leaves an empty file, also over a longer one.
  WriteBinaryFile(path, nullptr, 0);
  EXPECT_EQ(ReadWholeFile(temp_ / "data.bin"), "");
  BinaryData empty = ReadBinaryFile(path);
  EXPECT_EQ(empty.size, 0u);
  EXPECT_EQ(empty.data, nullptr);
}

TEST_F(FileUtilsTest, SecretsGetTheirModeAlsoOverAnOldFile) {
  const std::string path = temp_.Write("key", "old");
  ::chmod(path.c_str(), 0644);
  // The chmod above sets the old mode whatever the umask is, so the 0600 found afterwards can come
  // only from the rights passed here.
  const access_rights secret{0, 0600};
  WriteBinaryFile(Wide(path), "new", 3, &secret);
  struct stat st {};
  ::stat(path.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadWholeFile(path), "new");
}

TEST_F(FileUtilsTest, ReadingAMissingFileNamesItsFullPath) {
  const Common::UString path = Wide(temp_ / "missing");
  const Common::Error error = Thrown([&] { ReadBinaryFile(path); });
  EXPECT_EQ(error.GetCode(), FileUtilsErrors::kCannotOpen);
  EXPECT_EQ(error.Describe(), u"Cannot open file.");
  EXPECT_EQ(Common::UString(error.GetWideTextField("path")), path);
  EXPECT_EQ(error.GetReason().GetCode(), FileErrors::kNotFound);

  // A missing parent folder must look the same to the caller as a missing file: same code, same
  // reason.
  const Common::Error inMissingFolder = Thrown([&] { ReadBinaryFile(Wide(temp_ / "no/such")); });
  EXPECT_EQ(inMissingFolder.GetCode(), FileUtilsErrors::kCannotOpen);
  EXPECT_EQ(inMissingFolder.GetReason().GetCode(), FileErrors::kNotFound);
}

TEST_F(FileUtilsTest, RefusesFilesTooLargeForMemory) {
  const std::string path = temp_.Write("huge", "");
  // One byte above the limit of 2147483647. Extending by truncate writes no data, so the test
  // needs hardly any disk space.
  ASSERT_EQ(::truncate(path.c_str(), 2147483648LL), 0);  // sparse
  const Common::Error error = Thrown([&] { ReadBinaryFile(Wide(path)); });
  EXPECT_EQ(error.GetCode(), FileUtilsErrors::kTooLarge);
  // No file operation failed; the helper refused by the size alone, so there is no underlying
  // reason.
  EXPECT_EQ(error.GetReason().GetCode(), 0u);
}

TEST_F(FileUtilsTest, WritingIntoAMissingFolderFails) {
  const Common::UString path = Wide(temp_ / "no/file");
  const Common::Error error = Thrown([&] { WriteBinaryFile(path, "x", 1); });
  EXPECT_EQ(error.GetCode(), FileUtilsErrors::kCannotCreateFile);
  EXPECT_EQ(Common::UString(error.GetWideTextField("path")), path);
  EXPECT_EQ(error.GetReason().GetCode(), FileErrors::kNotFound);
}

TEST_F(FileUtilsTest, ExistenceTests) {
  temp_.Write("file", "x");
  EXPECT_TRUE(FileExist(Wide(temp_ / "file")));
  EXPECT_TRUE(FileExist(Wide(temp_.Path())));
  EXPECT_FALSE(FileExist(Wide(temp_ / "missing")));
  EXPECT_FALSE(FileExist(Wide(temp_ / "no/such/file")));
  // A path through a file is neither absent nor present.
  const Common::Error error = Thrown([&] { FileExist(Wide(temp_ / "file/inner")); });
  // Linux answers ENOTDIR, not ENOENT, when a regular file stands in the middle of a path, so the
  // result is an exception instead of false.
  EXPECT_EQ(error.GetCode(), FileUtilsErrors::kCannotStat);
  EXPECT_EQ(error.Describe(), u"Cannot stat file.");
}

TEST_F(FileUtilsTest, CreatesFoldersWithTheirParents) {
  CreateDirectory(Wide(temp_ / "a/b/c"));
  EXPECT_TRUE(FileExist(Wide(temp_ / "a/b/c")));
  // Creating a folder that already exists must pass without an exception.
  CreateDirectory(Wide(temp_ / "a/b/c"));
  temp_.Write("file", "x");
  const Common::Error error = Thrown([&] { CreateDirectory(Wide(temp_ / "file/sub")); });
  EXPECT_EQ(error.GetCode(), FileUtilsErrors::kCannotCreateDirectory);
  EXPECT_EQ(error.GetReason().GetCode(), FileErrors::kCreateError);
}

TEST_F(FileUtilsTest, RelativePathsStartAtTheWorkingDirectory) {
  char saved[4096];
  ASSERT_NE(::getcwd(saved, sizeof(saved)), nullptr);
  ASSERT_EQ(::chdir(temp_.Path().c_str()), 0);
  // True only if the working directory object was not fixed elsewhere before the chdir. Otherwise
  // relative paths would lead outside temp_, so the writes are left out.
  const bool fresh = OpenWorkingDir()->Path() == temp_.Path();
  if (fresh) {
    CreateDirectory(u"one/two/three");
    WriteBinaryFile(u"one/two/three/f", "abc", 3);
    EXPECT_EQ(QueryDirectoryFullPathByID(1), Wide(temp_.Path() + "/"));
  }
  // Goes back before the skip below, which leaves the function; otherwise later tests would run
  // inside a temporary directory that is gone.
  ASSERT_EQ(::chdir(saved), 0);
  if (!fresh) GTEST_SKIP() << "the working directory was fixed earlier in this process";
  EXPECT_EQ(ReadWholeFile(temp_ / "one/two/three/f"), "abc");
}

TEST(KnownFoldersTest, FoldersByNumber) {
  EXPECT_EQ(QueryDirectoryFullPathByID(2), u"/tmp/");
  EXPECT_EQ(QueryDirectoryFullPathByID(3), u"/usr/local/");
  EXPECT_EQ(QueryFileFullPathByID(4, u"name"), u"/usr/local/Veltora/name");
  char exe[4096] = {};
  // The array is zeroed and its last byte held back, because readlink adds no terminator.
  ASSERT_GT(::readlink("/proc/self/exe", exe, sizeof(exe) - 1), 0);
  const std::string folder = std::string(exe).substr(0, std::string(exe).rfind('/'));
  EXPECT_EQ(QueryDirectoryFullPathByID(5), Wide(folder));
  EXPECT_EQ(QueryDirectoryFullPathByID(0), Wide(folder));
  const Common::Error error = Thrown([] { QueryDirectoryFullPathByID(6); });
  EXPECT_EQ(error.GetCode(), FileUtilsErrors::kUnknownFolder);
}

TEST(KnownFoldersTest, PathText) {
  // An empty folder does not end with '/', so one is added and the result is an absolute path.
  EXPECT_EQ(JoinPath(u"", u"name"), u"/name");
  EXPECT_EQ(JoinPath(u"/a/", u"name"), u"/a/name");
  EXPECT_EQ(JoinPath(u"/a", u"name"), u"/a/name");
  EXPECT_EQ(GetParentPath(u"name"), u"name");
  // Nothing stands before the slash at index 0, so the parent is empty, not "/"; without a slash,
  // as above, the whole text comes back.
  EXPECT_EQ(GetParentPath(u"/name"), u"");
  EXPECT_EQ(GetParentPath(u"/a/b"), u"/a");
}

}  // namespace
