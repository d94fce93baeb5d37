/*
 * Sends requests through posix_dir::IOCTL and checks the stored last error, the times on disk and
 * the device numbers. Each test gets its own temporary directory with a posix_dir on it. Entries
 * are made and inspected directly on the file system, so the expected values do not come from the
 * class under test.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <memory>

#include "file/dir_control_request.h"
#include "file/posix_dir.h"
#include "file/temp_dir_test_util.h"

namespace {

class DirControlTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = std::make_unique<posix_dir>(temp_.Path()); }
  // Uses lstat so that a link shows its own times; a missing entry gives a zeroed structure.
  struct stat Lstat(const std::string& name) {
    struct stat st {};
    ::lstat((temp_ / name).c_str(), &st);
    return st;
  }

  // Declared before dir_, so the directory object is destroyed first.
  TestTempDir temp_;
  std::unique_ptr<posix_dir> dir_;
};

TEST_F(DirControlTest, UnknownCodesAreNotSupported) {
  struct {
    std::uint64_t code;
    std::uint64_t more[4];
  } request{MakeIoctlCode("STME") | (std::uint64_t{1} << 32), {}};
  // The extra bit must keep the code from matching STME; otherwise this buffer would be read as a
  // DirSetTimesRequest.
  dir_->IOCTL(&request);
  EXPECT_EQ(dir_->LastError().GetCode(), FileErrors::kNotSupported);
  request.code = MakeIoctlCode("XXXX");
  dir_->IOCTL(&request);
  EXPECT_EQ(dir_->LastError().GetCode(), FileErrors::kNotSupported);

  // Any successful request resets an earlier failure.
  temp_.Write("f", "x");
  DirSetTimesRequest times;
  times.name = u"f";
  times.modificationTime = 1000;
  dir_->IOCTL(&times);
  EXPECT_FALSE(dir_->HasError());
}

TEST_F(DirControlTest, SetTimesAppliesAccessAndModification) {
  temp_.Write("f", "x");
  DirSetTimesRequest request;
  request.name = u"f";
  request.accessTime = 1500;
  // Stored as tv_sec -2 and 500000000 ns; the last check adds them up again as -2000 + 500.
  request.modificationTime = -1500;
  request.creationTime = 777000;
  dir_->IOCTL(&request);
  ASSERT_FALSE(dir_->HasError()) << dir_->LastError().GetCode();
  const struct stat st = Lstat("f");
  EXPECT_EQ(st.st_atim.tv_sec, 1);
  EXPECT_EQ(st.st_atim.tv_nsec, 500000000);
  // -1.5 s: one and a half seconds before 1970.
  EXPECT_EQ(st.st_mtim.tv_sec * 1000 + st.st_mtim.tv_nsec / 1000000, -1500);
}

TEST_F(DirControlTest, SetTimesRefusesLinksAndMissingEntries) {
  temp_.Write("target", "x");
  ASSERT_EQ(::symlink("target", (temp_ / "link").c_str()), 0);
  const struct stat before = Lstat("target");
  DirSetTimesRequest request;
  request.name = u"link";
  // One day after the epoch, a time that a file written just now does not have, so a change would
  // show.
  request.modificationTime = request.accessTime = 86400000;
  dir_->IOCTL(&request);
  EXPECT_EQ(dir_->LastError().GetCode(), FileErrors::kNotSupported);
  EXPECT_EQ(Lstat("target").st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_NE(Lstat("link").st_mtim.tv_sec, 86400);

  request.name = u"missing";
  dir_->IOCTL(&request);
  EXPECT_EQ(dir_->LastError().GetCode(), FileErrors::kNotFound);
}

TEST_F(DirControlTest, DeviceOfTheDirectoryOrItsNearestAncestor) {
  struct stat st {};
  ASSERT_EQ(::stat(temp_.Path().c_str(), &st), 0);
  DirDeviceRequest request;
  dir_->IOCTL(&request);
  ASSERT_FALSE(dir_->HasError());
  EXPECT_EQ(request.major, major(st.st_dev));
  EXPECT_EQ(request.minor, minor(st.st_dev));
  // The pointers themselves are compared: the request receives the directory's cached text, not a
  // copy.
  EXPECT_EQ(request.fullPath, dir_->GetFullPath());

  // A removed directory answers with the device of its parent and its own path.
  ASSERT_EQ(::mkdir((temp_ / "a").c_str(), 0755), 0);
  posix_dir gone(temp_ / "a/b");
  DirDeviceRequest removed;
  gone.IOCTL(&removed);
  ASSERT_FALSE(gone.HasError());
  EXPECT_EQ(removed.major, major(st.st_dev));
  EXPECT_EQ(Common::UString(removed.fullPath).back(), u'/');
  EXPECT_EQ(removed.fullPath, gone.GetFullPath());

  posix_dir root("/");
  DirDeviceRequest rootRequest;
  root.IOCTL(&rootRequest);
  EXPECT_FALSE(root.HasError());

  // A relative path that never exists runs out of ancestors.
  posix_dir nowhere("no-such-dir-here/x");
  // The tries are "no-such-dir-here/x/", "no-such-dir-here/" and the empty path, after which no
  // parent is left.
  DirDeviceRequest none;
  nowhere.IOCTL(&none);
  EXPECT_EQ(nowhere.LastError().GetCode(), FileErrors::kNotSupported);
  // fullPath is filled only after a stat has succeeded, so the null stays.
  EXPECT_EQ(none.fullPath, nullptr);
}

}  // namespace
