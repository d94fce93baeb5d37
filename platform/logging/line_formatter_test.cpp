#include "platform/logging/line_formatter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <spdlog/pattern_formatter.h>

namespace Logging {
namespace {

using std::chrono::milliseconds;

// One formatter of each kind sees the same records in turn, so that the
// reuse of a second's date and time is checked across lines of one second,
// the next second, and going back.
TEST(LineFormatterTest, LinesAreThoseOfTheSpdlogPattern) {
  spdlog::pattern_formatter pattern("%Y-%m-%d %H:%M:%S.%e %t [%l] %v");
  const std::unique_ptr<spdlog::formatter> ours = MakeLineFormatter();
  const spdlog::log_clock::time_point start{milliseconds(1765000000000)};  // a whole second
  const struct {
    std::int64_t at;  // milliseconds from the start
    spdlog::level::level_enum level;
    std::size_t thread;
    const char* payload;
  } cases[] = {
      {0, spdlog::level::debug, 1, "first"},
      {5, spdlog::level::info, 4242, "same second"},
      {999, spdlog::level::warn, 7, "end of the second"},
      {1000, spdlog::level::err, 123456789, "next second"},
      {61'001, spdlog::level::critical, 0, ""},
      {3'600'000 * 30 + 42, spdlog::level::trace, 1, "a day later\nwith a second line"},
      {-1, spdlog::level::info, 2, "a second back"},
      {-86'400'000LL * 400, spdlog::level::info, 3, "over a year back"},
  };
  for (const auto& c : cases) {
    spdlog::details::log_msg msg(start + milliseconds(c.at), spdlog::source_loc{}, "file", c.level, c.payload);
    msg.thread_id = c.thread;
    spdlog::memory_buf_t expected, got;
    pattern.format(msg, expected);
    ours->format(msg, got);
    EXPECT_EQ(std::string(got.data(), got.size()), std::string(expected.data(), expected.size())) << c.at;
  }
  // A clone starts afresh and writes the same.
  spdlog::details::log_msg msg(start, spdlog::source_loc{}, "file", spdlog::level::info, "clone");
  spdlog::memory_buf_t expected, got;
  pattern.format(msg, expected);
  ours->clone()->format(msg, got);
  EXPECT_EQ(std::string(got.data(), got.size()), std::string(expected.data(), expected.size()));
}

}  // namespace
}  // namespace Logging
