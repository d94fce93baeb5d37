/*
 * Tests the lock layer from two sides: through its own calls within the process, and through
 * forked children that see only what the kernel holds. The second view is needed because a process
 * does not conflict with its own record locks. Most cases use a fresh 200-byte file, open several
 * descriptors on it and check result and errno after each step. The trace tests run this same
 * binary again as a child and read its stderr.
 */
#include "file/file_lock.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <thread>

#include "common/safe_close.h"
#include "file/temp_dir_test_util.h"

namespace {

int Lock(int fd, short type, off_t start, off_t len, int cmd = F_SETLK) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = start;
  lock.l_len = len;
  // Cleared so that an errno checked afterwards comes from this call.
  errno = 0;
  return LinuxExRangeLock(fd, cmd, &lock);
}

// Asks from another process whether a write lock on the range would conflict
// with the kernel locks this process holds.
bool LockedForOthers(const std::string& path, off_t start, off_t len) {
  // Record locks are not inherited by fork, so the child counts as a stranger and F_GETLK reports
  // the parent's locks to it. Exit status 0 means free, 1 a conflict and 2 a failed query.
  const pid_t child = ::fork();
  if (child == 0) {
    const int fd = ::open(path.c_str(), O_RDWR);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = start;
    lock.l_len = len;
    if (fd < 0 || ::fcntl(fd, F_GETLK, &lock) != 0) ::_exit(2);
    ::_exit(lock.l_type == F_UNLCK ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 2);
  return WEXITSTATUS(status) == 1;
}

// Whether another process can take a flock on the file.
bool FlockedForOthers(const std::string& path) {
  const pid_t child = ::fork();
  if (child == 0) {
    // A flock belongs to the open file description. The child must open the file itself, since an
    // inherited descriptor would share the parent's lock.
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) ::_exit(2);
    ::_exit(::flock(fd, LOCK_SH | LOCK_NB) == 0 ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WEXITSTATUS(status) == 1;
}

class FileLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.Path().empty());
    path_ = dir_.Write("data", std::string(200, 'x'));
  }
  int Open(int flags = O_RDWR) { return GetDescriptor(path_.c_str(), flags, 0644); }

  TestTempDir dir_;
  std::string path_;
};

TEST_F(FileLockTest, SharedLocksOverlapAndExclusiveRequestsConflict) {
  const int a = Open(), b = Open();
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  // Nothing is parked yet, so the second open cannot return a reused descriptor.
  ASSERT_NE(a, b);
  EXPECT_EQ(Lock(a, F_RDLCK, 0, 10), 0);
  EXPECT_EQ(Lock(b, F_RDLCK, 5, 10), 0);
  for (int fd : {a, b}) {
    // Byte 8 lies in both [0, 10) and [5, 15), so each descriptor meets the other's shared lock as
    // well as its own.
    EXPECT_EQ(Lock(fd, F_WRLCK, 8, 1), -1);
    EXPECT_EQ(errno, EAGAIN);
  }
  // No upgrade, also through the same descriptor.
  EXPECT_EQ(Lock(a, F_WRLCK, 0, 10), -1);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_TRUE(LockedForOthers(path_, 0, 1));
  EXPECT_EQ(LinuxExClose(a), 0);
  EXPECT_EQ(LinuxExClose(b), 0);
  // Length 0 asks about the whole file, so no lock may be left anywhere.
  EXPECT_FALSE(LockedForOthers(path_, 0, 0));
}

TEST_F(FileLockTest, ConflictIsFoundBehindAnEarlierWideRegion) {
  const int a = Open(), b = Open();
  EXPECT_EQ(Lock(a, F_RDLCK, 0, 100), 0);
  EXPECT_EQ(Lock(b, F_RDLCK, 10, 10), 0);
  // By start, the nearest earlier region is [10, 20), which ends before 50. Only [0, 100)
  // conflicts, so a search that looked at the nearest neighbour alone would miss it.
  EXPECT_EQ(Lock(b, F_WRLCK, 50, 10), -1);
  EXPECT_EQ(errno, EAGAIN);
  // Ends are exclusive: a region from 0 with length 100 does not touch byte 100.
  EXPECT_EQ(Lock(b, F_WRLCK, 100, 10), 0);
  LinuxExClose(a);
  LinuxExClose(b);
}

TEST_F(FileLockTest, RepeatedSharedLockIsCountedAndReleasedExactly) {
  const int a = Open();
  EXPECT_EQ(Lock(a, F_RDLCK, 0, 10), 0);
  EXPECT_EQ(Lock(a, F_RDLCK, 0, 10), 0);
  // The table is searched for the exact start and length, so a part of a held range counts as not
  // held.
  EXPECT_EQ(Lock(a, F_UNLCK, 0, 5), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(Lock(a, F_UNLCK, 0, 10), 0);
  // The first release only lowers the count from 2 to 1 and leaves the kernel lock alone.
  EXPECT_TRUE(LockedForOthers(path_, 0, 10));
  EXPECT_EQ(Lock(a, F_UNLCK, 0, 10), 0);
  EXPECT_FALSE(LockedForOthers(path_, 0, 10));
  EXPECT_EQ(Lock(a, F_UNLCK, 0, 10), -1);
  EXPECT_EQ(errno, EINVAL);
  LinuxExClose(a);
}

TEST_F(FileLockTest, KernelReleasesOnlyBytesNoOtherRegionCovers) {
  const int a = Open(), b = Open();
  EXPECT_EQ(Lock(a, F_RDLCK, 0, 100), 0);
  EXPECT_EQ(Lock(b, F_RDLCK, 20, 10), 0);
  // Byte range [20, 30) is still held by b, so only [0, 20) and [30, 100) are unlocked in the
  // kernel.
  EXPECT_EQ(Lock(a, F_UNLCK, 0, 100), 0);
  EXPECT_FALSE(LockedForOthers(path_, 0, 20));
  EXPECT_TRUE(LockedForOthers(path_, 20, 10));
  EXPECT_FALSE(LockedForOthers(path_, 30, 70));
  // And the other way round: releasing the inner region keeps the outer.
  EXPECT_EQ(Lock(a, F_RDLCK, 0, 100), 0);
  EXPECT_EQ(Lock(b, F_UNLCK, 20, 10), 0);
  EXPECT_TRUE(LockedForOthers(path_, 20, 10));
  LinuxExClose(a);
  LinuxExClose(b);
}

TEST_F(FileLockTest, ClosedDescriptorWithLiveLocksIsParkedAndReused) {
  const int a = Open(), b = Open(O_RDONLY);
  EXPECT_EQ(Lock(a, F_WRLCK, 0, 10), 0);
  // Moves the offset away from 0, so that the rewind can be seen when the descriptor is reused.
  EXPECT_EQ(::lseek(b, 7, SEEK_SET), 7);
  EXPECT_EQ(LinuxExClose(b), 0);
  // Parked, so still open, and a's kernel lock survived.
  EXPECT_NE(::fcntl(b, F_GETFD), -1);
  EXPECT_TRUE(LockedForOthers(path_, 0, 10));
  // Another access mode does not get it; the same one does, rewound.
  const int c = Open(O_WRONLY);
  // b waits in the read-only queue, and a write-only open looks in another one.
  EXPECT_NE(c, b);
  const int d = Open(O_RDONLY);
  EXPECT_EQ(d, b);
  EXPECT_EQ(::lseek(d, 0, SEEK_CUR), 0);
  // Parks the descriptor again, because a's lock is still held.
  EXPECT_EQ(LinuxExClose(d), 0);
  // O_CREAT skips the search for parked descriptors, although b is available with the right mode.
  const int e = Open(O_RDONLY | O_CREAT);
  EXPECT_NE(e, b);
  LinuxExClose(e);
  LinuxExClose(c);
  // The last descriptor closes the parked ones too.
  EXPECT_EQ(LinuxExClose(a), 0);
  errno = 0;
  EXPECT_EQ(::fcntl(b, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_FALSE(LockedForOthers(path_, 0, 10));
}

TEST_F(FileLockTest, ClosingReleasesOnlyTheOwnLocks) {
  const int a = Open(), b = Open();
  EXPECT_EQ(Lock(a, F_RDLCK, 0, 10), 0);
  // Locked twice on purpose: closing has to give back both counts before the kernel lock goes.
  EXPECT_EQ(Lock(a, F_RDLCK, 0, 10), 0);
  EXPECT_EQ(Lock(b, F_RDLCK, 50, 10), 0);
  EXPECT_EQ(LinuxExClose(a), 0);
  EXPECT_FALSE(LockedForOthers(path_, 0, 10));
  EXPECT_TRUE(LockedForOthers(path_, 50, 10));
  const int c = Open();
  // b's lock kept the closed descriptor parked, so the same number comes back. It returns without
  // its old locks, as the exclusive request shows.
  EXPECT_EQ(c, a);
  EXPECT_EQ(Lock(c, F_WRLCK, 0, 10), 0);
  LinuxExClose(c);
  LinuxExClose(b);
}

TEST_F(FileLockTest, BlockedRequestsAreGrantedOnePerRelease) {
  const int a = Open(), b = Open(), c = Open();
  // Conflicts with both requests below, which also overlap each other on [5, 10) and so cannot be
  // granted together.
  ASSERT_EQ(Lock(a, F_WRLCK, 0, 10), 0);
  std::atomic<int> granted{0};
  std::thread first([&] {
    EXPECT_EQ(Lock(b, F_WRLCK, 0, 10, F_SETLKW), 0);
    ++granted;
  });
  std::thread second([&] {
    EXPECT_EQ(Lock(c, F_WRLCK, 5, 10, F_SETLKW), 0);
    ++granted;
  });
  // Both wait until a releases; after that exactly one of them holds the lock.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The pause only gives the threads time to reach their wait. A slower start does not break the
  // test, since neither can be granted before a releases.
  EXPECT_EQ(granted.load(), 0);
  EXPECT_EQ(Lock(a, F_UNLCK, 0, 10), 0);
  while (granted.load() == 0) std::this_thread::yield();
  // The second request stays blocked because the winner holds its region until this thread
  // releases it below.
  EXPECT_EQ(granted.load(), 1);
  // Whoever got it releases; then the other one gets it.
  if (Lock(b, F_UNLCK, 0, 10) != 0) {
    // Releasing through b fails with EINVAL if c was granted first, since b then holds no region.
    // The two calls therefore release whichever lock exists.
    EXPECT_EQ(Lock(c, F_UNLCK, 5, 10), 0);
  }
  first.join();
  second.join();
  EXPECT_EQ(granted.load(), 2);
  LinuxExClose(a);
  LinuxExClose(b);
  LinuxExClose(c);
}

TEST_F(FileLockTest, ZeroLengthLocksTheWholeFile) {
  const int a = Open();
  EXPECT_EQ(Lock(a, F_RDLCK, 0, 0), 0);
  // Far beyond the 200 bytes of the file: the lock covers offsets, not existing data.
  EXPECT_TRUE(LockedForOthers(path_, LLONG_MAX - 10, 5));
  // Length 0 was stored as the largest offset, so naming that length releases the same region.
  EXPECT_EQ(Lock(a, F_UNLCK, 0, LLONG_MAX), 0);
  EXPECT_FALSE(LockedForOthers(path_, 0, 0));
  LinuxExClose(a);
}

TEST_F(FileLockTest, RefusesMalformedRequests) {
  const int a = Open();
  struct Case {
    int cmd;
    short whence;
    off_t start, len;
    int error;
  } cases[] = {
      {F_SETLK, SEEK_CUR, 0, 1, EOPNOTSUPP}, {F_GETLK, SEEK_SET, 0, 1, EOPNOTSUPP},
      {F_SETLK, SEEK_SET, -1, 1, EINVAL},    {F_SETLK, SEEK_SET, LLONG_MAX, 0, EINVAL},
      {F_SETLK, SEEK_SET, 0, -5, EINVAL},    {F_SETLK, SEEK_SET, 10, LLONG_MAX, EINVAL},
  };
  // The cases cover an unsupported origin and command, negative values, an empty range at the
  // largest offset and a range past it. A start of 10 leaves room for LLONG_MAX - 10 bytes, so
  // LLONG_MAX is refused.
  for (const Case& c : cases) {
    struct flock lock {};
    lock.l_type = F_RDLCK;
    lock.l_whence = c.whence;
    lock.l_start = c.start;
    lock.l_len = c.len;
    errno = 0;
    EXPECT_EQ(LinuxExRangeLock(a, c.cmd, &lock), -1);
    EXPECT_EQ(errno, c.error) << c.start << " " << c.len;
  }
  EXPECT_EQ(LinuxExRangeLock(a, F_SETLK, nullptr), -1);
  EXPECT_EQ(errno, EFAULT);
  // Descriptor 0 was not handed out by GetDescriptor, so the table does not know it, open or not.
  EXPECT_EQ(Lock(0, F_RDLCK, 0, 1), -1);
  EXPECT_EQ(errno, EBADF);
  LinuxExClose(a);
  // The first close removed the registration, so the second stops at the table and does not reach
  // the kernel.
  EXPECT_EQ(LinuxExClose(a), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(GetDescriptor((dir_ / "missing").c_str(), O_RDONLY, 0), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST(FileLockKindTest, CifsFilesChooseTheirKindByPath) {
  using LinuxEx::ChooseFileObjectKind;
  using LinuxEx::FileObjectKind;
  const long cifs = LinuxEx::kCifsFileSystemType;
  // The folder alone is not enough; another file system type gives the POSIX kind.
  EXPECT_EQ(ChooseFileObjectKind("/tmp/.mnt_net_abcdef/f", 0xEF53), FileObjectKind::kPosix);
  EXPECT_EQ(ChooseFileObjectKind("/tmp/.mnt_net_abcdef/f", cifs), FileObjectKind::kWindows);
  // The folder itself counts too: the string ends right where a slash would be accepted.
  EXPECT_EQ(ChooseFileObjectKind("/tmp/.mnt_net_abcdef", cifs), FileObjectKind::kWindows);
  // Seven characters after the prefix put a letter at index 20, where only a slash or the end is
  // accepted.
  EXPECT_EQ(ChooseFileObjectKind("/tmp/.mnt_net_abcdefg/f", cifs), FileObjectKind::kWindowsNoRanges);
  // At 19 characters this path fails the length test.
  EXPECT_EQ(ChooseFileObjectKind("/tmp/.mnt_net_abc/f", cifs), FileObjectKind::kWindowsNoRanges);
  EXPECT_EQ(ChooseFileObjectKind("/mnt/share/f", cifs), FileObjectKind::kWindowsNoRanges);
}

TEST(FileLockKindTest, TraceLevelFromTheVariable) {
  using LinuxEx::TraceLevelFromText;
  EXPECT_EQ(TraceLevelFromText(nullptr), 0);
  EXPECT_EQ(TraceLevelFromText(""), 0);
  EXPECT_EQ(TraceLevelFromText("full"), 2);
  EXPECT_EQ(TraceLevelFromText("F"), 2);
  EXPECT_EQ(TraceLevelFromText("1"), 1);
  // The text is not read as a number: any non-empty value without a leading F or f gives level 1.
  EXPECT_EQ(TraceLevelFromText("0"), 1);
}

TEST_F(FileLockTest, CifsFileWithoutRangesTakesWholeFileFlocks) {
  LinuxEx::SetFileSystemTypeForTesting(LinuxEx::kCifsFileSystemType);
  const std::string path = dir_.Write("cifs", "data");
  const int a = GetDescriptor(path.c_str(), O_RDWR, 0);
  // The kind is fixed when the file object is made, so the override can end here. Resetting it
  // before the assertion keeps a failure from affecting later tests.
  LinuxEx::SetFileSystemTypeForTesting(0);
  ASSERT_GE(a, 0);
  EXPECT_EQ(Lock(a, F_RDLCK, 0, 10), -1);
  EXPECT_EQ(errno, EOPNOTSUPP);
  // Also shows that the refused range left no entry in the table, since any overlap would block an
  // exclusive lock.
  EXPECT_EQ(Lock(a, F_WRLCK, 0, 0), 0);
  EXPECT_TRUE(FlockedForOthers(path));
  // On a local Linux file system flock and record locks do not see each other, so this confirms
  // that no record lock was taken.
  EXPECT_FALSE(LockedForOthers(path, 0, 0));
  EXPECT_EQ(Lock(a, F_UNLCK, 0, 0), 0);
  EXPECT_FALSE(FlockedForOthers(path));
  LinuxExClose(a);
}

}  // namespace

namespace {

// Run in a process of its own by the test below: one lock, one refused release.
TEST(FileLockTraceTest, DISABLED_LockAndRefusedRelease) {
  TestTempDir dir;
  const std::string path = dir.Write("traced", "x");
  const int fd = GetDescriptor(path.c_str(), O_RDWR, 0);
  EXPECT_EQ(Lock(fd, F_RDLCK, 0, 1), 0);
  // Only [0, 1) is held, so releasing [0, 2) fails with EINVAL and gives the error line that the
  // parent looks for.
  EXPECT_EQ(Lock(fd, F_UNLCK, 0, 2), -1);
  LinuxExClose(fd);
}

// The stderr of the traced child with LX_SUPP_LOG set to `value` (null: unset).
std::string TraceWith(const char* value) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(pipeFds[1], 2);
    if (value) {
      ::setenv("LX_SUPP_LOG", value, 1);
    } else {
      ::unsetenv("LX_SUPP_LOG");
    }
    const char* arguments[] = {"file_tests", "--gtest_filter=FileLockTraceTest.DISABLED_LockAndRefusedRelease",
                               "--gtest_also_run_disabled_tests", nullptr};
    ::execv("/proc/self/exe", const_cast<char* const*>(arguments));
    ::_exit(127);
  }
  // The parent's copy of the write end has to go, or read would not see the end of the stream
  // after the child exits.
  SafeClose(pipeFds[1]);
  std::string output;
  char buffer[4096];
  // Read to the end before waiting for the child, which could otherwise block on a full pipe and
  // not exit.
  for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof(buffer))) > 0;) output.append(buffer, n);
  SafeClose(pipeFds[0]);
  ::waitpid(child, nullptr, 0);
  return output;
}

TEST(FileLockTraceTest, LevelsChooseTheLines) {
  const std::string full = TraceWith("Full");
  EXPECT_NE(full.find("LinuxExRangeLock:called with fd = "), std::string::npos) << full;
  EXPECT_NE(full.find("DumpFlockStruct:calling fcntl for : LockType F_RDLCK, whence SEEK_SET, start 0, len 1"),
            std::string::npos)
      << full;
  // 22 is EINVAL on Linux, from the refused release in the child.
  EXPECT_NE(full.find("UnlockRegion:Line = 504, Error = 22, name = "), std::string::npos) << full;
  for (const char* errorsOnly : {"1", "0"}) {
    const std::string text = TraceWith(errorsOnly);
    EXPECT_NE(text.find("Line = 504"), std::string::npos) << text;
    EXPECT_EQ(text.find("called with"), std::string::npos) << text;
  }
  // An empty value has to behave like an unset variable: even the refused release leaves no line.
  for (const char* none : {"", static_cast<const char*>(nullptr)}) {
    EXPECT_EQ(TraceWith(none).find("Line = "), std::string::npos);
  }
}

}  // namespace
