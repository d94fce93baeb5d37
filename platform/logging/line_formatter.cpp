/*
 * Builds each log line by appending to the caller's buffer in a fixed order, starting with a
 * cached date and time prefix. A record from a different second than the last one rebuilds that
 * prefix first; the milliseconds and the rest are written anew every time.
 */
#include "platform/logging/line_formatter.h"

#include <chrono>
#include <ctime>

#include <spdlog/details/fmt_helper.h>
#include <spdlog/details/os.h>

namespace Logging {
namespace {

namespace helper = spdlog::details::fmt_helper;

class LineFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(msg.time.time_since_epoch());
    // Testing for inequality, not for a later second, also rebuilds the stamp when time goes back.
    // The size test covers a new formatter, whose second_ of 0 would otherwise match a record from
    // the epoch's first second and leave out the date.
    if (seconds != second_ || stamp_.size() == 0) {
      second_ = seconds;
      FormatStamp(spdlog::details::os::localtime(spdlog::log_clock::to_time_t(msg.time)));
    }
    dest.append(stamp_.data(), stamp_.data() + stamp_.size());
    // Only the part below a second, padded to three digits: 1765000000005 ms gives "005" after the
    // stamp's final dot.
    helper::pad3(static_cast<std::uint32_t>(helper::time_fraction<std::chrono::milliseconds>(msg.time).count()), dest);
    dest.push_back(' ');
    helper::append_int(msg.thread_id, dest);
    dest.append(std::string_view(" ["));
    helper::append_string_view(spdlog::level::to_string_view(msg.level), dest);
    dest.append(std::string_view("] "));
    helper::append_string_view(msg.payload, dest);
    helper::append_string_view(spdlog::details::os::default_eol, dest);
  }

  // The copy starts with an empty stamp, so it shares no state with this formatter.
  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LineFormatter>(); }

 private:
  // "YYYY-MM-DD HH:MM:SS." of `time`.
  void FormatStamp(const std::tm& time) {
    stamp_.clear();
    // std::tm counts years from 1900 and months from 0, hence the two additions.
    helper::append_int(time.tm_year + 1900, stamp_);
    stamp_.push_back('-');
    helper::pad2(time.tm_mon + 1, stamp_);
    stamp_.push_back('-');
    helper::pad2(time.tm_mday, stamp_);
    stamp_.push_back(' ');
    helper::pad2(time.tm_hour, stamp_);
    stamp_.push_back(':');
    helper::pad2(time.tm_min, stamp_);
    stamp_.push_back(':');
    helper::pad2(time.tm_sec, stamp_);
    stamp_.push_back('.');
  }

  std::chrono::seconds second_{0};
  spdlog::memory_buf_t stamp_;
};

}  // namespace

std::unique_ptr<spdlog::formatter> MakeLineFormatter() { return std::make_unique<LineFormatter>(); }

}  // namespace Logging
