/*
 * Checks what each setting of VELTORA_SAFE_ASSERT makes a failed assertion do, where the report
 * goes and how a backtrace is cut short. The assertion cases set the environment and then fail an
 * assertion inside a death-test child. Where the answer or the events matter, the child compares
 * them itself and passes the verdict on as its exit code, while the parent matches the child's
 * stderr against a pattern. The event counters change in the child, so every child starts from
 * zero.
 */
#include "common/safe_assert.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace Common {
namespace {

// The reactions are read once per process, so each case runs in a fresh
// process (a re-executed death-test child) with its own environment.
class SafeAssertTest : public ::testing::Test {
 protected:
  // In this style the child runs the test body again up to its death statement, so the setenv
  // calls before that statement take effect in it as well.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
  void TearDown() override {
    // The environment belongs to the whole process; without this a setting would leak into the
    // next test.
    unsetenv("VELTORA_SAFE_ASSERT");
    unsetenv("VELTORA_SAFE_ASSERT_LOGFILE");
    unsetenv("VELTORA_TEST_ASSERT_LOG");
  }
};

int g_events = 0;
// Keeps the first text, the report itself; the backtrace lines that follow as further events do
// not replace it.
std::string g_eventText;
void CountEvent(std::int32_t level, std::uint32_t facility, std::uint32_t number, const char* text) {
  if (level == 5 && facility == 0 && number == 27) ++g_events;
  if (g_eventText.empty()) g_eventText = text;
}

TEST_F(SafeAssertTest, UnsetReportsOnStderrTracesAndGoesOn) {
  unsetenv("VELTORA_SAFE_ASSERT");
  EXPECT_EXIT(
      {
        SetSafeAssertEventHandler(CountEvent);
        const int answer = SafeAssertFailed("res == 0", "src/f.cpp", 12);
        // One event for the report and one per backtrace line.
        const bool ok =
            answer == 1 && g_events >= 2 && g_eventText == "Assertion failed: res == 0, file src/f.cpp, line 12";
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "Assertion failed: res == 0, file src/f.cpp, line 12\n");
}

TEST_F(SafeAssertTest, UnknownWordSwitchesEverythingOff) {
  // The pattern "^end$" leaves no room for a report or a backtrace on stderr, and the answer must
  // be 0.
  setenv("VELTORA_SAFE_ASSERT", "0", 1);
  EXPECT_EXIT(
      {
        SetSafeAssertEventHandler(CountEvent);
        const int answer = SafeAssertFailed("x", "f", 1);
        std::fputs("end", stderr);
        std::_Exit(answer == 0 && g_events == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "^end$");
}

TEST_F(SafeAssertTest, HexAndWordFormsChooseTheReactions) {
  struct Case {
    const char* value;
    int answer;
    bool logged;
    bool event;
  };
  // "log bogus" expects answer 0 and no report: one unknown word also cancels the known word
  // before it. Numbers are taken with or without the 0x prefix.
  for (const Case& c : {Case{"log break", 1, true, false}, Case{"6", 1, true, false}, Case{"event", 1, false, true},
                        Case{"0x4e", 1, true, true}, Case{"log bogus", 0, false, false}}) {
    setenv("VELTORA_SAFE_ASSERT", c.value, 1);
    EXPECT_EXIT(
        {
          SetSafeAssertEventHandler(CountEvent);
          const int answer = SafeAssertFailed("cond", "f", 3);
          std::fputs("|end", stderr);
          std::_Exit(answer == c.answer && (g_events > 0) == c.event ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), c.logged ? "Assertion failed: cond, file f, line 3\n(.|\n)*\\|end" : "^\\|end$")
        << c.value;
  }
}

TEST_F(SafeAssertTest, AbortEndsTheProcessAfterLogging) {
  setenv("VELTORA_SAFE_ASSERT", "0x24", 1);
  // EXPECT_DEATH also fails when the statement returns, so this proves both the report and the end
  // of the process.
  EXPECT_DEATH(SafeAssertFailed("fatal", "f", 9), "Assertion failed: fatal, file f, line 9");
}

TEST_F(SafeAssertTest, LogFileTargetReceivesTheLine) {
  // The re-executed child inherits the path chosen here, unique per run.
  const char* inherited = std::getenv("VELTORA_TEST_ASSERT_LOG");
  // The child has another process id and would build a different name, so it takes the parent's
  // path from the environment.
  const std::string file =
      inherited ? inherited : ::testing::TempDir() + "veltora_safe_assert_" + std::to_string(getpid()) + ".txt";
  // The path is already copied into `file`, because setenv may invalidate the pointer that getenv
  // returned.
  setenv("VELTORA_TEST_ASSERT_LOG", file.c_str(), 1);
  const char* path = file.c_str();
  unlink(path);
  setenv("VELTORA_SAFE_ASSERT", "log", 1);
  setenv("VELTORA_SAFE_ASSERT_LOGFILE", path, 1);
  EXPECT_EXIT(
      {
        SafeAssertFailed("to file", "f", 2);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  FILE* f = std::fopen(path, "r");
  ASSERT_NE(f, nullptr);
  char line[256] = {};
  ASSERT_NE(std::fgets(line, sizeof line, f), nullptr);
  std::fclose(f);
  unlink(path);
  EXPECT_STREQ(line, "Assertion failed: to file, file f, line 2\n");
}

TEST(BacktraceTest, LinesArePaddedAndTheHandlerCanStop) {
  int lines = 0;
  auto handler = [](int, const char* line, void* data) {
    ++*static_cast<int*>(data);
    // The first call counts 1 and goes on if the line has at least 40 characters; the second
    // counts 2 and answers false, which PrintBacktrace hands back.
    return std::string(line).size() >= 40 && *static_cast<int*>(data) < 2;
  };
  EXPECT_FALSE(PrintBacktrace(10, handler, &lines));
  EXPECT_EQ(lines, 2);
  // With room for zero frames the handler is not called and the answer is false.
  EXPECT_FALSE(PrintBacktrace(0, handler, &lines));
}

TEST(DebuggerTest, NoTracerIsAttachedInTests) { EXPECT_FALSE(IsDebuggerAttached()); }

}  // namespace
}  // namespace Common
