/*
 * Checks that results and errno pass through the wrappers unchanged, and that each reaction ends a
 * child process with its own signal.
 */
#include "common/safe_close.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace {

TEST(SafeCloseTest, ClosingADescriptorThatIsNotOpenReturnsEbadfAndGoesOn) {
  const int fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(SafeClose(fd), 0);
  errno = 0;
  // Nothing opens a descriptor between the two closes, so the number is still unused and the
  // second one fails.
  EXPECT_EQ(SafeClose(fd), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST(SafeCloseTest, FcloseClosesTheStream) {
  std::FILE* f = std::fopen("/dev/null", "r");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(SafeFclose(f), 0);
}

// The reaction is read while the program starts, so these run in re-executed
// children with the variable set.
class SafeCloseReactionTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
  void TearDown() override { unsetenv("VELTORA_SAFE_CLOSE"); }
};

TEST_F(SafeCloseReactionTest, AbortModeAbortsOnEbadf) {
  setenv("VELTORA_SAFE_CLOSE", "abort", 1);
  // The number merely has to be one that is not open in the child.
  EXPECT_EXIT(SafeClose(987654), ::testing::KilledBySignal(SIGABRT), "");
}

TEST_F(SafeCloseReactionTest, BreakWinsOverAbort) {
  // "abort" stands first in the value, yet SIGTRAP is expected: the order of the words does not
  // matter.
  setenv("VELTORA_SAFE_CLOSE", "abort,break", 1);
  EXPECT_EXIT(SafeClose(987654), ::testing::KilledBySignal(SIGTRAP), "");
}

TEST_F(SafeCloseReactionTest, OtherFailuresNeverReact) {
  setenv("VELTORA_SAFE_CLOSE", "abort", 1);
  EXPECT_EXIT(
      {
        int pipeFds[2];
        if (pipe(pipeFds) != 0) std::_Exit(2);
        SafeClose(pipeFds[0]);
        SafeClose(pipeFds[1]);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
