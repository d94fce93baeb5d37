/*
 * Exercises the memory file, recursive directory creation, the inode flag query and listener
 * counting through their public functions. The memory file tests cover the edges of the content,
 * the size limit and the pending error, while the directory tests work on real entries in a
 * temporary folder. Reads and writes with a count argument report a short transfer through that
 * count, whereas the form without it can turn one into an error.
 */
#include "file/memory_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <vector>

#include "file/posix_dir.h"
#include "file/temp_dir_test_util.h"

namespace {

using Common::CreateMemoryFile;
using Common::MemoryFile;

TEST(MemoryFileTest, ReadsWhatWasWritten) {
  auto file = CreateMemoryFile();
  EXPECT_EQ(file->GetData(), nullptr);
  file->Write("0123456789", 10);
  file->Rewind();
  char buffer[100];
  std::size_t got = 0;
  file->Read(buffer, 4, got);
  EXPECT_EQ(got, 4u);
  // Asks for more than is left: 10 bytes minus the 4 already read gives 6.
  file->Read(buffer, 100, got);
  EXPECT_EQ(got, 6u);
  EXPECT_EQ(std::string(buffer, 6), "456789");
  file->Read(buffer, 100, got);
  EXPECT_EQ(got, 0u);
  EXPECT_FALSE(file->HasError());
  ASSERT_NE(file->GetData(), nullptr);
  EXPECT_EQ(std::memcmp(file->GetData(), "0123456789", 10), 0);
}

TEST(MemoryFileTest, WritingPastTheEndFillsWithZeros) {
  auto file = CreateMemoryFile();
  // Seeking alone does not grow the file; the write of 2 bytes at 100 makes the size 102.
  file->SeekSet(100);
  file->Write("ab", 2);
  EXPECT_EQ(file->GetSize(), 102);
  const unsigned char* data = file->GetData();
  EXPECT_EQ(std::vector<unsigned char>(data, data + 100), std::vector<unsigned char>(100, 0));
  EXPECT_EQ(data[100], 'a');
}

TEST(MemoryFileTest, NegativePositionReadsAndWritesNothing) {
  auto file = CreateMemoryFile();
  file->Write("abc", 3);
  file->SeekSet(-1);
  char c;
  // Starts at a nonzero value to prove that Read resets it even when it transfers nothing.
  std::size_t count = 9;
  file->Read(&c, 1, count);
  EXPECT_EQ(count, 0u);
  file->Write("x", 1, count);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(file->GetSize(), 3);
  EXPECT_FALSE(file->HasError());
}

// Really allocates the full 1 GiB, since the write just below the limit resizes the buffer up to
// it.
TEST(MemoryFileTest, RefusesGrowthPastOneGibibyte) {
  auto file = CreateMemoryFile();
  file->SeekSet(MemoryFile::kMemoryFileLimit - 2);
  std::size_t written = 0;
  file->Write("0123456789", 10, written);
  EXPECT_EQ(written, 2u);
  EXPECT_EQ(file->GetSize(), MemoryFile::kMemoryFileLimit);
  EXPECT_FALSE(file->HasError());
  file->Write("x", 1, written);
  EXPECT_EQ(written, 0u);
  // The same refused write without a count argument reports the missing byte as kDiskFull.
  file->Write("x", 1);
  EXPECT_EQ(file->TakeError().GetCode(), FileErrors::kDiskFull);

  file->Truncate(MemoryFile::kMemoryFileLimit + 1);
  EXPECT_EQ(file->LastError().GetCode(), FileErrors::kWriteError);
  // The location is the number passed to ERROR_LOCATION_AT in Truncate, so it does not follow the
  // source line.
  EXPECT_EQ(file->LastError().GetLocation().line, 110u);
  EXPECT_EQ(file->TakeError().Describe(), u"Error occurred while writing to the file.");
  file->Truncate(-1);
  EXPECT_EQ(file->TakeError().GetCode(), FileErrors::kWriteError);
  EXPECT_EQ(file->GetSize(), MemoryFile::kMemoryFileLimit);
}

TEST(MemoryFileTest, TruncateKeepsThePosition) {
  auto file = CreateMemoryFile();
  file->Write("abcd", 4);
  file->SeekSet(2);
  file->Truncate(8);
  EXPECT_EQ(file->SeekCur(0), 2);
  // Bytes 4 to 7 exist only through the growth to 8, so reading them proves that Truncate adds
  // zeros.
  file->SeekSet(4);
  char buffer[4] = {1, 1, 1, 1};
  file->Read(buffer, 4);
  EXPECT_FALSE(file->HasError());
  EXPECT_EQ(std::string(buffer, 4), std::string(4, '\0'));
  file->Truncate(1);
  EXPECT_EQ(file->GetSize(), 1);
}

TEST(MemoryFileTest, LocksAreRefusedAndTheErrorIsSticky) {
  auto file = CreateMemoryFile();
  file->LockShared(0, 1, false);
  EXPECT_EQ(file->LastError().GetCode(), FileErrors::kNotSupported);
  std::size_t count = 5;
  file->Write("a", 1, count);
  EXPECT_EQ(count, 0u);
  file->LockExclusive(0, 1, false);
  // Still the location from LockShared: a second failure does not replace a pending error. After
  // TakeError the same call records its own, 105.
  EXPECT_EQ(file->LastError().GetLocation().line, 94u);
  EXPECT_TRUE(file->TakeError().IsFailure());
  file->LockExclusive(0, 1, false);
  EXPECT_EQ(file->LastError().GetLocation().line, 105u);
}

class CreateDirRecursiveTest : public ::testing::Test {
 protected:
  bool IsDir(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }
  TestTempDir temp_;
};

TEST_F(CreateDirRecursiveTest, CreatesTheMissingLevels) {
  ASSERT_EQ(::mkdir((temp_ / "a").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((temp_ / "a/b").c_str(), 0755), 0);
  posix_dir target(temp_ / "a/b/c/d");
  EXPECT_TRUE(CreateDirRecursive(&target).IsSuccess());
  EXPECT_TRUE(IsDir(temp_ / "a/b/c/d"));
  // Existing: nothing to do.
  EXPECT_TRUE(CreateDirRecursive(&target).IsSuccess());
  posix_dir one(temp_ / "x");
  EXPECT_TRUE(CreateDirRecursive(&one).IsSuccess());
  EXPECT_TRUE(IsDir(temp_ / "x"));
}

// "file" is a regular file, so no directory can be made below it, and the system's ENOTDIR arrives
// in the reason's "code" field.
TEST_F(CreateDirRecursiveTest, ReturnsTheRefusedCreation) {
  temp_.Write("file", "x");
  posix_dir below(temp_ / "file/sub/deeper");
  const Common::Error error = CreateDirRecursive(&below);
  EXPECT_EQ(error.GetCode(), FileErrors::kCreateError);
  EXPECT_EQ(error.GetReason().GetNumberField("code"), static_cast<std::uint64_t>(ENOTDIR));
}

TEST_F(CreateDirRecursiveTest, InodeFlags) {
  temp_.Write("f", "x");
  posix_dir dir(temp_.Path());
  // 77 is a marker that shows whether the query wrote to the variable.
  std::uint32_t flags = 77;
  EXPECT_EQ(QueryInodeFlags(&dir, u"missing", flags).GetCode(), FileErrors::kNotFound);
  EXPECT_EQ(flags, 77u);
  const Common::Error error = QueryInodeFlags(&dir, u"f", flags);
  // Both outcomes are accepted, because not every file system can report inode flags.
  if (error.IsSuccess()) {
    EXPECT_NE(flags, 77u);
  } else {
    EXPECT_EQ(error.GetCode(), FileErrors::kWriteError);
  }
}

class CountedListener : public NotificationListener {
 public:
  explicit CountedListener(bool* disposed) : disposed_(disposed) {}
  void Notify(i_dir*) override {}
  void Dispose() override {
    *disposed_ = true;
    // The flag lives outside the listener, so the test can still read it after the object has
    // deleted itself.
    delete this;
  }

 private:
  bool* disposed_;
};

// A new listener starts with one reference: after one AddRefListener it takes two releases to
// dispose of it.
TEST(ListenerTest, LastReleaseDisposes) {
  bool disposed = false;
  auto* listener = new CountedListener(&disposed);
  AddRefListener(listener);
  ReleaseListener(listener);
  EXPECT_FALSE(disposed);
  ReleaseListener(listener);
  EXPECT_TRUE(disposed);
}

}  // namespace
