// Calendar values with millisecond precision, in local time or UTC, on the C
// library's broken-down time, and the process's plain clocks.
//
// A DateTime is valid once set from fields or seconds; a failed operation (a
// C library conversion that fails, a negative time) makes it invalid. Reading
// a field of an invalid value reports the assertion "IsValid()" and goes on.
// Values are plain data: copy freely, no locks.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>

#include "common/ustring.h"

namespace Common {

class DateTime {
 public:
  static constexpr std::int32_t kLocal = 1;
  static constexpr std::int32_t kUtc = 2;

  // Local and not valid.
  DateTime();
  // That kind, not valid.
  explicit DateTime(std::int32_t kind);
  // Valid; fields out of range are normalised (2020-02-30 is 2020-03-01).
  DateTime(std::int32_t kind, int year, int month, int day, int hour, int minute, int second, int millisecond);

  // The UTC value of that second; invalid when it cannot be broken down or is -1.
  static DateTime FromTimeT(std::time_t seconds);
  static DateTime NowLocal();
  static DateTime NowUtc();

  std::time_t ToTimeT() const;
  // The same instant in the other kind; an invalid input gives an invalid value.
  DateTime ToLocal() const;
  DateTime ToUtc() const;

  int GetYear() const;
  int GetMonth() const;  // 1-12
  int GetDay() const;
  int GetHour() const;
  int GetMinute() const;
  int GetSecond() const;
  int GetMilliseconds() const;
  std::int32_t GetKind() const { return kind_; }
  bool IsValid() const { return valid_; }
  // True when the instant, seen as local time, is in daylight-saving time.
  bool IsDaylightSavingTime() const;

  // A negative result time makes the value invalid. Adding to an invalid
  // value leaves it invalid.
  void AddMilliseconds(std::int64_t milliseconds);
  void AddMinutes(int minutes);
  // Advances by exactly `hours` of elapsed time, also across a daylight-saving
  // change of a local value; more than 32 bits of hours make the value invalid.
  void AddHours(std::int64_t hours);

  // -1, 0 or 1, converting b to a's kind when the kinds differ. An invalid
  // operand in either place gives 1, so a < b is false and a > b true in both
  // orders: callers that may hold invalid values check IsValid() first.
  static int Compare(const DateTime& a, const DateTime& b);
  // a - b in milliseconds, without reconciling the kinds.
  static std::int64_t DifferenceMs(const DateTime& a, const DateTime& b);

  friend DateTime operator+(const DateTime& value, std::int64_t milliseconds);
  friend bool operator<(const DateTime& a, const DateTime& b) { return Compare(a, b) < 0; }
  friend bool operator>(const DateTime& a, const DateTime& b) { return Compare(a, b) > 0; }

 private:
  bool CheckValid() const;
  DateTime ToKind(std::int32_t kind) const;
  void Normalize();
  void Refresh();

  std::tm fields_{};
  std::time_t seconds_ = -1;
  std::int64_t milliseconds_ = 0;
  std::int32_t kind_ = kLocal;
  bool valid_ = false;
};

// Writes and reads date-time text.
class TimeFormat {
 public:
  virtual ~TimeFormat() = default;
  virtual void Format(const DateTime& value, UString& out) const = 0;
  // 0 on success, -1 on failure (the value then stays as it was, except the
  // date part of a combined text already read).
  virtual int Parse(const UString& text, DateTime& value) const = 0;
};

// ISO 8601: part 0 the date ("2021-03-04"), part 1 the time
// ("05:06:07.089Z" or "07:06:07.089+02:00"), any other part both joined by
// 'T'. Parsing also takes the basic forms ("20210304T050607Z"), six-digit dates
// (YY below 69 is 20YY) and a blank as separator; every parsed time gives a
// local value. Parsing a time alone takes the date of the value parsed into.
class TimeFormatISO : public TimeFormat {
 public:
  TimeFormatISO(int part, int option) : part_(part), option_(option) {}
  void Format(const DateTime& value, UString& out) const override;
  int Parse(const UString& text, DateTime& value) const override;
  // Kept for callers; it changes neither operation.
  int Option() const { return option_; }

 private:
  int part_;
  int option_;
};

std::unique_ptr<TimeFormatISO> CreateTimeFormatISO(int part, int option);

// Milliseconds of a clock that never goes back.
std::uint64_t GetMonotonicTimeMs();

// The CLOCK_MONOTONIC time `milliseconds` from now, the deadline of a timed
// wait on a condition variable that uses the monotonic clock.
timespec MonotonicDeadline(unsigned milliseconds);

}  // namespace Common

// Milliseconds since 1970-01-01T00:00:00Z.
std::int64_t GetSystemTimeMs();
// -(offset of local time east of UTC) in milliseconds: UTC = local + bias.
std::int64_t GetTimeZoneBiasMs();
