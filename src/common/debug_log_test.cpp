/*
 * Exercises opening and writing the debug log in a fresh temporary folder that stands for the base
 * folder and is removed after each test. The variable's value is passed in directly, so the
 * environment is not touched. The file tests read the log back from disk and check its content as
 * well as the modes of what was created.
 */
#include "common/debug_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace Common {
namespace {

class DebugLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/veltora-debuglog-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    base_ = pattern;
    // Creation modes are reduced by the umask. 022 takes nothing from 0750 or 0640, whereas 077
    // would remove the group bits and fail the mode checks.
    oldMask_ = umask(022);
  }
  void TearDown() override {
    umask(oldMask_);
    std::filesystem::remove_all(base_);
  }
  std::string LogPath() const { return base_ + "/Veltora/DebugLogs/TESTPROG.log"; }
  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  static mode_t Mode(const std::string& path) {
    struct stat info {};
    stat(path.c_str(), &info);
    return info.st_mode & 07777;
  }

  std::string base_;
  mode_t oldMask_ = 0;
};

TEST_F(DebugLogTest, NameFollowsTheProgram) {
  // The tests run in the executable itself: its name, cut to 8, in capitals.
  EXPECT_EQ(GetDebugLogName(), "COMMON_T");
}

TEST_F(DebugLogTest, UnsetVariableCreatesNothing) {
  EXPECT_EQ(OpenDebugLog(nullptr, "TESTPROG", "Veltora", base_), nullptr);
  EXPECT_FALSE(std::filesystem::exists(base_ + "/Veltora"));
}

TEST_F(DebugLogTest, FileIsCreatedThenAppendedToWithAHeaderPerRun) {
  {
    // The inner block closes the first log before the second is opened, as two successive runs
    // would.
    auto log = OpenDebugLog("1", "TESTPROG", "Veltora", base_);
    ASSERT_NE(log, nullptr);
  }
  EXPECT_EQ(Mode(base_ + "/Veltora"), 0750u);
  EXPECT_EQ(Mode(base_ + "/Veltora/DebugLogs"), 0750u);
  EXPECT_EQ(Mode(LogPath()), 0640u);
  const std::string first = Read(LogPath());
  EXPECT_EQ(first.rfind("New log entry started on ", 0), 0u) << first;
  // The date and time fields have fixed widths, so any moment gives the same length.
  EXPECT_EQ(first.size(), std::string("New log entry started on 2026-01-01 00:00:00\n").size());

  auto log = OpenDebugLog("file", "TESTPROG", "Veltora", base_);
  ASSERT_NE(log, nullptr);
  EXPECT_TRUE(log->Write("x\n", 2));
  const std::string both = Read(LogPath());
  EXPECT_EQ(both.substr(0, first.size()), first);
  // 26 is the separating newline plus the 25 characters up to the date.
  EXPECT_EQ(both.substr(first.size(), 26), "\nNew log entry started on ");
  EXPECT_EQ(both.substr(both.size() - 2), "x\n");
}

TEST_F(DebugLogTest, FailuresLeaveNoLog) {
  EXPECT_EQ(OpenDebugLog("1", "TESTPROG", nullptr, base_), nullptr);      // no brand name
  EXPECT_EQ(OpenDebugLog("1", "TESTPROG", "../escape", base_), nullptr);  // not a folder name
  EXPECT_EQ(OpenDebugLog("1", "TESTPROG", "Veltora", base_ + "/missing"), nullptr);
  // A folder in the file's place makes the open fail with an error other than ENOENT, so no
  // creation is attempted.
  std::filesystem::create_directories(base_ + "/Veltora/DebugLogs/TESTPROG.log");  // not a file
  EXPECT_EQ(OpenDebugLog("1", "TESTPROG", "Veltora", base_), nullptr);
}

}  // namespace
}  // namespace Common
