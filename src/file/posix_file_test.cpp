/*
 * Drives posix_file over real descriptors and checks separately how MakeFileError turns errno into
 * file errors. Descriptors come from GetDescriptor, because the object locks and closes through
 * the lock layer. Tests that alter signal actions or the file size limit put them back before
 * their checks, so a failed check cannot leave the process changed. Where a request depends on the
 * file system or on privileges, a refusal is accepted or the test is skipped.
 */
#include "file/posix_file.h"

#include <gtest/gtest.h>
#include <linux/fs.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <memory>
#include <thread>

#include "file/file_error.h"
#include "file/file_lock.h"
#include "file/temp_dir_test_util.h"

namespace {

class PosixFileTest : public ::testing::Test {
 protected:
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value; a failed open is
  // recorded and yields null. The mode 0644 matters only with O_CREAT.
  std::unique_ptr<posix_file> Open(const std::string& path, int flags, int noLock) {
    const int fd = GetDescriptor(path.c_str(), flags, 0644);
    EXPECT_GE(fd, 0);
    return fd < 0 ? nullptr : std::make_unique<posix_file>(fd, noLock);
  }
  static int PosixReason(const Common::Error& e) { return static_cast<int>(e.GetReason().GetNumberField("code")); }

  TestTempDir dir_;
};

TEST_F(PosixFileTest, ShortReadIsTheEndWithoutError) {
  auto file = Open(dir_.Write("f", std::string(140, 'a')), O_RDONLY, 1);
  file->SeekSet(100);
  char buffer[100];
  std::size_t got = 0;
  // Only 40 of the 140 bytes lie after position 100, so 100 are asked for and 40 arrive; the next
  // read finds the end and gives 0.
  file->Read(buffer, 100, got);
  EXPECT_EQ(got, 40u);
  file->Read(buffer, 100, got);
  EXPECT_EQ(got, 0u);
  EXPECT_FALSE(file->HasError());
  EXPECT_EQ(file->GetSize(), 140);
  EXPECT_EQ(file->SeekCur(0), 140);
}

TEST_F(PosixFileTest, SeekRunsWhileAnErrorIsHeldButReadDoesNot) {
  auto file = Open(dir_.Write("f", "0123456789"), O_RDONLY, 1);
  file->SetLastError(Common::Error(0x40001, ERROR_LOCATION));
  EXPECT_EQ(file->SeekSet(4), 4);
  char c = 0;
  // Preset to 7 so that the later 0 proves that Read clears the count even when it refuses to run.
  std::size_t got = 7;
  file->Read(&c, 1, got);
  EXPECT_EQ(got, 0u);
  // TakeError also clears the held error, which lets the next Read run. It returns '4', showing
  // that the seek to 4 took effect while the error was held.
  EXPECT_EQ(file->TakeError().GetCode(), 0x40001u);
  file->Read(&c, 1);
  EXPECT_EQ(c, '4');
  // A failed seek returns 0 and replaces the error.
  EXPECT_EQ(file->SeekSet(-5), 0);
  EXPECT_EQ(file->LastError().GetCode(), FileErrors::kSeekError);
  EXPECT_EQ(PosixReason(file->LastError()), EINVAL);
}

TEST_F(PosixFileTest, WriteTruncateAndAppendMode) {
  const std::string path = dir_.Write("f", "");
  auto file = Open(path, O_RDWR, 1);
  file->Write("hello world", 11);
  file->Truncate(5);
  file->Flush();
  EXPECT_FALSE(file->HasError());
  EXPECT_EQ(ReadWholeFile(path), "hello");
  FileAppendRequest append;
  file->IOCTL(&append);
  // In append mode this seek has no influence on the write, which lands after hello; otherwise the
  // result would be !ello.
  file->SeekSet(0);
  file->Write("!", 1);
  EXPECT_FALSE(file->HasError());
  EXPECT_EQ(ReadWholeFile(path), "hello!");
}

TEST_F(PosixFileTest, FileSizeLimitEndsTheWriteShortWithoutError) {
  auto file = Open(dir_.Write("f", ""), O_RDWR, 1);
  struct sigaction ignore {
  }, old{};
  // The default action of SIGXFSZ ends the process; with the signal ignored, write fails with
  // EFBIG instead.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &old);
  struct rlimit saved {};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  struct rlimit limit = saved;
  // Only the soft limit is lowered, so an unprivileged process can raise it again.
  limit.rlim_cur = 4;
  ::setrlimit(RLIMIT_FSIZE, &limit);
  std::size_t written = 0;
  // The first system call stores 4 bytes, the second fails with EFBIG, and the loop ends short
  // without an error.
  file->Write("abcdefgh", 8, written);
  const bool errorAfterShortWrite = file->HasError();
  // The Write without a count demands every byte, so here the short result becomes the disk-full
  // error.
  file->Write("x", 1);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::sigaction(SIGXFSZ, &old, nullptr);
  EXPECT_EQ(written, 4u);
  EXPECT_FALSE(errorAfterShortWrite);
  EXPECT_EQ(file->LastError().GetCode(), FileErrors::kDiskFull);
}

// Does nothing, but having a handler makes the signal interrupt the read instead of ending the
// process.
void OnSignal(int) {}

TEST_F(PosixFileTest, InterruptedReadFailsWithTheReason) {
  const std::string fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // On Linux, opening a FIFO for reading and writing does not block, and the descriptor counts as
  // a writer too, so the read waits for data instead of seeing the end.
  auto file = Open(fifo, O_RDWR, 1);
  struct sigaction action {
  }, old{};
  action.sa_handler = OnSignal;  // no SA_RESTART
  ::sigaction(SIGUSR1, &action, &old);
  std::atomic<bool> done{false};
  const pthread_t reader = ::pthread_self();
  std::thread interrupter([&] {
    // Signals are repeated because a single one could arrive before the read has begun to wait.
    while (!done) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (!done) ::pthread_kill(reader, SIGUSR1);
    }
  });
  char buffer[4];
  std::size_t got = 9;
  file->Read(buffer, 4, got);
  done = true;
  // The old action returns only after this join; a late signal would otherwise meet the default
  // action and end the process.
  interrupter.join();
  ::sigaction(SIGUSR1, &old, nullptr);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(file->LastError().GetCode(), FileErrors::kReadError);
  EXPECT_EQ(PosixReason(file->LastError()), EINTR);
}

TEST_F(PosixFileTest, ByteRangeLocksFollowTheNoLockFlag) {
  const std::string path = dir_.Write("f", "0123456789");
  auto whole = Open(path, O_RDONLY, 0);
  whole->LockShared(0, 5, false);
  whole->Unlock(0, 5);
  EXPECT_FALSE(whole->HasError());

  auto a = Open(path, O_RDWR, 1);
  auto b = Open(path, O_RDWR, 1);
  a->LockShared(0, 5, false);
  EXPECT_FALSE(a->HasError());
  // Byte 2 lies inside the range 0 to 4 held by a. Ordinary fcntl record locks belong to the
  // process and would not conflict here; the lock layer has to tell the two descriptors apart.
  b->LockExclusive(2, 1, false);
  EXPECT_EQ(b->LastError().GetCode(), FileErrors::kLockFailed);
  EXPECT_EQ(PosixReason(b->LastError()), EAGAIN);
  EXPECT_STREQ(b->LastError().GetLocation().function, "DoLockFileHandle");
  b->ResetLastError();
  // b holds no lock on this range, and releasing it is an error with EINVAL, whereas plain fcntl
  // would accept it.
  b->Unlock(0, 5);
  EXPECT_EQ(b->LastError().GetCode(), FileErrors::kLockFailed);
  EXPECT_EQ(PosixReason(b->LastError()), EINVAL);
  a->Unlock(0, 5);
  EXPECT_FALSE(a->HasError());
}

TEST_F(PosixFileTest, WaitingLockIsGrantedWhenTheHolderCloses) {
  const std::string path = dir_.Write("f", "0123456789");
  auto a = Open(path, O_RDWR, 1);
  auto b = Open(path, O_RDWR, 1);
  // Length 0 reaches to the largest offset, so it overlaps the ten bytes that the waiter asks for.
  a->LockExclusive(0, 0, false);
  std::atomic<bool> locked{false};
  std::thread waiter([&] {
    b->LockExclusive(0, 10, true);
    locked = true;
  });
  // Gives the waiter time to block. On a slow machine it may not have started yet, but the check
  // then passes as well.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(locked.load());
  // No explicit unlock: closing the descriptor alone must release the range and wake the waiter.
  a.reset();
  waiter.join();
  EXPECT_FALSE(b->HasError());
}

TEST_F(PosixFileTest, ControlRequests) {
  const std::string path = dir_.Write("f", "data");
  auto file = Open(path, O_RDWR, 1);
  FileSetTimesRequest times;
  times.modificationTime = 1999;
  times.accessTime = 5001;
  file->IOCTL(&times);
  EXPECT_FALSE(file->HasError());
  struct stat st {};
  ::stat(path.c_str(), &st);
  EXPECT_EQ(st.st_mtim.tv_sec, 1);
  // 1999 ms is 1 s plus 999 ms, which is 999000000 ns.
  EXPECT_EQ(st.st_mtim.tv_nsec, 999000000);
  EXPECT_EQ(st.st_atim.tv_sec, 5);

  FileIoctlRequest raw;
  raw.request = FIONREAD;
  int available = 0;
  raw.argument = &available;
  file->IOCTL(&raw);
  EXPECT_EQ(raw.result, 0);
  EXPECT_FALSE(file->HasError());

  FileFlagsRequest flags(false);
  file->IOCTL(&flags);
  // Some file systems have no inode flags, so a refusal passes if it carries the expected code.
  if (file->HasError()) {
    EXPECT_EQ(file->TakeError().GetCode(), FileErrors::kWriteError);
  }

  // posix_file does not know this code, so the request falls through to the base class, as null
  // does below.
  std::uint64_t directoryRequest[4] = {MakeIoctlCode("STME")};
  file->IOCTL(directoryRequest);
  EXPECT_EQ(file->TakeError().GetCode(), FileErrors::kNotSupported);
  file->IOCTL(nullptr);
  EXPECT_EQ(file->LastError().GetCode(), FileErrors::kNotSupported);
}

TEST_F(PosixFileTest, SectorOfAHoleIsAllOnes) {
  auto file = Open(dir_.Write("sparse", ""), O_RDWR, 1);
  file->Truncate(1 << 20);
  // Growing the file allocated no blocks, so this position lies in a hole. With 4096-byte blocks
  // it is the start of block 8, with 8 sectors left.
  file->SeekSet(4096 * 8);
  FileSectorRequest request;
  request.reserved = 7;
  file->IOCTL(&request);
  if (file->HasError()) GTEST_SKIP() << "no block map on this file system";
  EXPECT_EQ(request.sector, ~std::uint64_t{0});
  EXPECT_GE(request.sectorsLeft, 1u);
  EXPECT_EQ(request.reserved, 0);
}

TEST(MakeFileErrorTest, MapsErrnoAndKeepsPaths) {
  // The same errno can map differently: EACCES turns the open error 0x40007 into 0x40014, but
  // leaves the lock error 0x40017 alone, while ENOENT overrides even that. EISDIR keeps the
  // requested code.
  struct Case {
    std::uint32_t requested;
    int error;
    std::uint32_t expected;
  } cases[] = {
      {0x40017, EACCES, 0x40017},    {0x40007, EACCES, 0x40014},     {0x40007, EPERM, 0x40014},
      {0x40017, ENOENT, 0x40011},    {0x40007, ENOMEM, 0x40006},     {0x40007, EBUSY, 0x4000B},
      {0x40007, ENOMEDIUM, 0x4000B}, {0x4000A, EEXIST, 0x40013},     {0x40003, ENOSPC, 0x40004},
      {0x40003, EROFS, 0x4000C},     {0x40007, EOPNOTSUPP, 0x4000E}, {0x40008, EISDIR, 0x40008},
  };
  for (const Case& c : cases) {
    errno = c.error;
    Common::Error e = MakeFileError(c.requested, "/a", nullptr, ERROR_LOCATION);
    EXPECT_EQ(e.GetCode(), c.expected) << c.error;
    EXPECT_EQ(e.Describe(), FileErrors::Text(c.expected));
    EXPECT_EQ(e.GetReason().GetNumberField("code"), static_cast<std::uint64_t>(c.error));
  }
  errno = EACCES;
  Common::Error locked = MakeFileError(0x40017, nullptr, nullptr, ERROR_LOCATION);
  EXPECT_EQ(locked.Describe(), u"Failed to lock the file.");

  // Set anew before each call, since the checks in between may change errno.
  errno = ENOENT;
  Common::Error one = MakeFileError(0x40007, "/x/y", "/ignored", ERROR_LOCATION);
  EXPECT_STREQ(one.GetTextField("path1"), "/x/y");
  EXPECT_STREQ(one.GetTextField("path2"), "/ignored");
  errno = ENOENT;
  Common::Error single = MakeFileError(0x40007, "/x/y", nullptr, ERROR_LOCATION);
  EXPECT_STREQ(single.GetTextField("path"), "/x/y");
  EXPECT_STREQ(single.GetFieldNames(), "path,$module");
  errno = ENOENT;
  // A second path without a first one is dropped, not stored under another name.
  Common::Error none = MakeFileError(0x40007, nullptr, "/only2", ERROR_LOCATION);
  EXPECT_EQ(none.GetTextField("path2"), nullptr);
}

}  // namespace
