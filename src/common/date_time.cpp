/*
 * Represents an instant as seconds since the epoch plus milliseconds, together with calendar
 * fields in the value's kind, UTC or local, and a validity flag. Data flows two ways: Normalize
 * turns edited fields into seconds, and Refresh rebuilds the fields from seconds, so a change to
 * either side must be followed by the matching call. The ISO 8601 formatter and parser are built
 * on these values and do their zone arithmetic through them. The remaining functions read the
 * system clocks directly and share no state with the date values.
 */
#include "common/date_time.h"

#include <sys/time.h>

#include <cstdio>
#include <limits>
#include <string>

#include "common/safe_assert.h"
#include "common/utf8.h"

namespace Common {

DateTime::DateTime() = default;

DateTime::DateTime(std::int32_t kind) : kind_(kind) {}

DateTime::DateTime(std::int32_t kind, int year, int month, int day, int hour, int minute, int second, int millisecond)
    : milliseconds_(millisecond), kind_(kind) {
  // struct tm counts years from 1900 and months from 0, so March 2024 is stored as 124 and 2.
  fields_.tm_year = year - 1900;
  fields_.tm_mon = month - 1;
  fields_.tm_mday = day;
  fields_.tm_hour = hour;
  fields_.tm_min = minute;
  fields_.tm_sec = second;
  Normalize();
}

// Reads the fields in the value's kind (mktime normalises fields out of
// range; UTC fields are read with timegm, which gives the same instant as
// correcting mktime by the zone offset, also next to a daylight-saving change).
void DateTime::Normalize() {
  // -1 makes mktime work out whether daylight saving applies; a flag left from the previous
  // instant could shift the result by an hour.
  fields_.tm_isdst = -1;
  seconds_ = kind_ == kUtc ? timegm(&fields_) : mktime(&fields_);
  // -1 is the error result of both functions, so the second just before the epoch counts as
  // invalid too.
  valid_ = seconds_ != -1;
  Refresh();
}

// Rebuilds the fields from seconds_ in the current kind. It can clear valid_ but never sets it, so
// callers must set the flag first.
void DateTime::Refresh() {
  const bool converted =
      kind_ == kUtc ? gmtime_r(&seconds_, &fields_) != nullptr : localtime_r(&seconds_, &fields_) != nullptr;
  if (!converted) valid_ = false;
}

// Reports an invalid value through the safe assertion and also returns the flag, so callers still
// have to choose a fallback result.
bool DateTime::CheckValid() const {
  SAFE_ASSERT(IsValid());
  return valid_;
}

DateTime DateTime::FromTimeT(std::time_t seconds) {
  DateTime value(kUtc);
  value.seconds_ = seconds;
  value.valid_ = seconds != -1;
  value.Refresh();
  return value;
}

namespace {

DateTime Now(std::int32_t kind) {
  timeval now{};
  std::int64_t milliseconds = 0;
  std::time_t seconds;
  if (gettimeofday(&now, nullptr) == 0) {
    seconds = now.tv_sec;
    milliseconds = now.tv_usec / 1000;
  } else {
    seconds = std::time(nullptr);
  }
  // The value starts as UTC and is converted before the milliseconds are added, so AddMilliseconds
  // refreshes the fields in the requested kind.
  DateTime value = DateTime::FromTimeT(seconds);
  if (kind == DateTime::kLocal) value = value.ToLocal();
  value.AddMilliseconds(milliseconds);
  return value;
}

}  // namespace

DateTime DateTime::NowLocal() { return Now(kLocal); }
DateTime DateTime::NowUtc() { return Now(kUtc); }

// An invalid value gives 0, which is also the epoch itself; callers that must tell them apart need
// IsValid.
std::time_t DateTime::ToTimeT() const { return CheckValid() ? seconds_ : 0; }

DateTime DateTime::ToKind(std::int32_t kind) const {
  if (!CheckValid()) return DateTime(kind);
  DateTime value = *this;
  if (kind_ != kind) {
    // The instant stays the same: seconds_ and the milliseconds are kept and only the calendar
    // fields are recomputed.
    value.kind_ = kind;
    value.Refresh();
  }
  return value;
}

DateTime DateTime::ToLocal() const { return ToKind(kLocal); }
DateTime DateTime::ToUtc() const { return ToKind(kUtc); }

// In these getters the comma operator runs the check for its report and then returns the field
// even when the value is invalid.
int DateTime::GetYear() const { return CheckValid(), fields_.tm_year + 1900; }
int DateTime::GetMonth() const { return CheckValid(), fields_.tm_mon + 1; }
int DateTime::GetDay() const { return CheckValid(), fields_.tm_mday; }
int DateTime::GetHour() const { return CheckValid(), fields_.tm_hour; }
int DateTime::GetMinute() const { return CheckValid(), fields_.tm_min; }
int DateTime::GetSecond() const { return CheckValid(), fields_.tm_sec; }
int DateTime::GetMilliseconds() const { return CheckValid(), static_cast<int>(milliseconds_); }

bool DateTime::IsDaylightSavingTime() const {
  if (!CheckValid()) return false;
  std::tm local{};
  // Uses the process's time zone at this instant whatever the kind, so a UTC value can also answer
  // true.
  return localtime_r(&seconds_, &local) != nullptr && local.tm_isdst == 1;
}

void DateTime::AddMilliseconds(std::int64_t milliseconds) {
  if (!CheckValid()) return;
  std::int64_t total;
  // Works on total milliseconds since the epoch: 10 s 900 ms plus 200 gives 11100, stored as 11 s
  // and 100 ms. Overflow or a total before the epoch makes the value invalid, so the division and
  // remainder below never see a negative number.
  if (__builtin_mul_overflow(static_cast<std::int64_t>(seconds_), 1000, &total) ||
      __builtin_add_overflow(total, milliseconds_, &total) || __builtin_add_overflow(total, milliseconds, &total) ||
      total < 0) {
    valid_ = false;
    return;
  }
  seconds_ = total / 1000;
  milliseconds_ = total % 1000;
  Refresh();
}

void DateTime::AddMinutes(int minutes) {
  if (!valid_) return;
  // Adds to the minute field and lets Normalize carry: 10:50 plus 20 becomes minute 70, then
  // 11:10. Unlike AddMilliseconds, an invalid value is left alone without an assertion.
  if (__builtin_add_overflow(fields_.tm_min, minutes, &fields_.tm_min)) {
    valid_ = false;
    return;
  }
  fields_.tm_wday = -1;
  fields_.tm_yday = -1;
  Normalize();
}

void DateTime::AddHours(std::int64_t hours) {
  if (!valid_) return;
  if (hours < std::numeric_limits<std::int32_t>::min() || hours > std::numeric_limits<std::int32_t>::max() ||
      __builtin_add_overflow(fields_.tm_hour, static_cast<int>(hours), &fields_.tm_hour)) {
    valid_ = false;
    return;
  }
  // This reads seconds_, which still holds the old instant although the hour field has changed, so
  // it must come before Normalize.
  const bool wasDaylightSaving = IsDaylightSavingTime();
  Normalize();
  // Adding to the hour field moves the wall clock, not elapsed time. If 01:30 plus 2 hours crosses
  // a one-hour spring change, 03:30 is only one hour later, so 60 minutes are added to reach
  // 04:30; crossing the autumn change takes 60 away.
  if (kind_ == kLocal && valid_ && IsDaylightSavingTime() != wasDaylightSaving) {
    AddMinutes(wasDaylightSaving ? -60 : 60);
  }
}

DateTime operator+(const DateTime& value, std::int64_t milliseconds) {
  DateTime result = value;
  result.AddMilliseconds(milliseconds);
  return result;
}

int DateTime::Compare(const DateTime& a, const DateTime& b) {
  // An invalid operand gives 1 in either order, so two invalid values do not compare as equal.
  if (!a.valid_ || !b.valid_) return 1;
  // Converts b to the kind of a and recurses once; the second call sees equal kinds.
  if (a.kind_ != b.kind_) return Compare(a, a.kind_ == kUtc ? b.ToUtc() : b.ToLocal());
  if (a.seconds_ != b.seconds_) return a.seconds_ < b.seconds_ ? -1 : 1;
  return a.milliseconds_ < b.milliseconds_ ? -1 : a.milliseconds_ > b.milliseconds_ ? 1 : 0;
}

std::int64_t DateTime::DifferenceMs(const DateTime& a, const DateTime& b) {
  // seconds_ counts from the epoch in both kinds, so values of different kinds can be subtracted
  // without conversion.
  return static_cast<std::int64_t>(std::difftime(a.seconds_, b.seconds_) * 1000.0) + a.milliseconds_ - b.milliseconds_;
}

// ISO 8601 text.

namespace {

std::string DateText(const DateTime& value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%4d-%02d-%02d", value.GetYear(), value.GetMonth(), value.GetDay());
  return buffer;
}

std::string TimeText(const DateTime& value) {
  const DateTime utc = value.ToUtc();
  // Finds the zone offset by reading the UTC fields as if they were in the value's own kind. For
  // local 12:00 at two hours east, the UTC fields say 10:00; read as local time that is 120
  // minutes earlier, which prints as +02:00. A UTC value gives 0 and prints Z, as does a local
  // zone without offset.
  const DateTime sameFields(value.GetKind(), utc.GetYear(), utc.GetMonth(), utc.GetDay(), utc.GetHour(),
                            utc.GetMinute(), utc.GetSecond(), utc.GetMilliseconds());
  const std::int64_t offset = DateTime::DifferenceMs(value, sameFields) / 60000;
  char buffer[64];
  if (offset == 0) {
    std::snprintf(buffer, sizeof buffer, "%02d:%02d:%02d.%03dZ", value.GetHour(), value.GetMinute(), value.GetSecond(),
                  value.GetMilliseconds());
  } else {
    // The sign is printed separately, so the division works on the magnitude: -90 becomes
    // "-01:30".
    const std::int64_t magnitude = offset < 0 ? -offset : offset;
    std::snprintf(buffer, sizeof buffer, "%02d:%02d:%02d.%03d%c%02d:%02d", value.GetHour(), value.GetMinute(),
                  value.GetSecond(), value.GetMilliseconds(), offset > 0 ? '+' : '-', static_cast<int>(magnitude / 60),
                  static_cast<int>(magnitude % 60));
  }
  return buffer;
}

bool IsDigit(UChar c) { return c >= u'0' && c <= u'9'; }

// Reads two digits at `p`.
bool TwoDigits(const UString& text, std::size_t& p, int& value) {
  // p moves only on success, so a failed read leaves the position where it was.
  if (p + 2 > text.size() || !IsDigit(text[p]) || !IsDigit(text[p + 1])) return false;
  value = (text[p] - u'0') * 10 + (text[p + 1] - u'0');
  p += 2;
  return true;
}

bool ParseDate(const UString& text, DateTime& value) {
  const std::size_t n = text.size();
  // Accepts yymmdd and yyyymmdd, or the dashed forms of 8 and 10 characters; "24-03-05" has 8
  // characters but six digits and takes the two-digit year path.
  if (n != 6 && n != 8 && n != 10) return false;
  if (n == 10 && (text[4] != u'-' || text[7] != u'-')) return false;
  std::string digits;
  for (UChar c : text) {
    if (c == u'-') continue;
    if (!IsDigit(c)) return false;
    digits.push_back(static_cast<char>(c));
  }
  int year;
  if (digits.size() == 6) {
    year = std::stoi(digits.substr(0, 2));
    // Two-digit years pivot at 69: 68 becomes 2068 and 69 becomes 1969.
    year += year < 69 ? 2000 : 1900;
  } else if (digits.size() == 8) {
    year = std::stoi(digits.substr(0, 4));
  } else {
    return false;
  }
  // Month and day are the last four digits, so this index is 2 after a short year and 4 after a
  // full one.
  const std::size_t rest = digits.size() - 4;
  const int month = std::stoi(digits.substr(rest, 2));
  const int day = std::stoi(digits.substr(rest + 2, 2));
  const DateTime date(value.GetKind(), year, month, day, 0, 0, 0, 0);
  if (!date.IsValid()) return false;
  value = date;
  return true;
}

// Takes the calendar day from `value`, which must already be valid, and replaces it by a local
// time on success. On failure `value` is untouched.
bool ParseTime(const UString& text, DateTime& value) {
  if (!value.IsValid()) return false;
  std::size_t p = 0;
  int hour, minute, second, millisecond = 0;
  if (!TwoDigits(text, p, hour)) return false;
  // The character after the hour fixes the style for the whole text, including the zone offset:
  // "12:30:00+02:00" and "123000+0200" pass, a mixture fails.
  const bool extended = p < text.size() && text[p] == u':';
  auto separator = [&] {
    if (!extended) return true;
    if (p >= text.size() || text[p] != u':') return false;
    ++p;
    return true;
  };
  if (!separator() || !TwoDigits(text, p, minute) || !separator() || !TwoDigits(text, p, second)) return false;
  if (p < text.size() && text[p] == u'.') {
    ++p;
    // The fraction must have exactly three digits; a fourth would be taken for a zone suffix below
    // and rejected.
    if (p + 3 > text.size() || !IsDigit(text[p]) || !IsDigit(text[p + 1]) || !IsDigit(text[p + 2])) return false;
    millisecond = (text[p] - u'0') * 100 + (text[p + 1] - u'0') * 10 + (text[p + 2] - u'0');
    p += 3;
  }
  const int year = value.GetYear(), month = value.GetMonth(), day = value.GetDay();
  DateTime result;
  if (p == text.size()) {
    result = DateTime(DateTime::kLocal, year, month, day, hour, minute, second, millisecond);
  } else if (text[p] == u'Z') {
    if (p + 1 != text.size()) return false;
    result = DateTime(DateTime::kUtc, year, month, day, hour, minute, second, millisecond).ToLocal();
  } else if (text[p] == u'+' || text[p] == u'-') {
    // The sign is reversed because the offset is removed to reach UTC: 00:30+02:00 becomes 22:30
    // on the previous day.
    const int sign = text[p] == u'+' ? -1 : 1;
    ++p;
    int offsetHours, offsetMinutes;
    if (!TwoDigits(text, p, offsetHours) || !separator() || !TwoDigits(text, p, offsetMinutes)) return false;
    DateTime utc(DateTime::kUtc, year, month, day, hour, minute, second, millisecond);
    utc.AddMinutes(sign * offsetMinutes);
    utc.AddHours(sign * offsetHours);
    // Both additions return quietly on an invalid value, so this one check covers the constructor
    // and both steps.
    if (!utc.IsValid()) return false;
    result = utc.ToLocal();
  } else {
    return false;
  }
  if (!result.IsValid()) return false;
  value = result;
  return true;
}

}  // namespace

void TimeFormatISO::Format(const DateTime& value, UString& out) const {
  std::string text;
  if (part_ == 0) {
    text = DateText(value);
  } else if (part_ == 1) {
    text = TimeText(value);
  } else {
    text = DateText(value) + 'T' + TimeText(value);
  }
  out = AsciiToWide(text);
}

int TimeFormatISO::Parse(const UString& text, DateTime& value) const {
  if (part_ == 0) return ParseDate(text, value) ? 0 : -1;
  if (part_ == 1) return ParseTime(text, value) ? 0 : -1;
  const std::size_t t = text.find(u'T');
  const std::size_t blank = text.find(u' ');
  if (t != UString::npos && blank != UString::npos) return -1;
  const std::size_t separator = t != UString::npos ? t : blank;
  // npos matches neither length, so this also rejects text without a separator.
  if (separator != 8 && separator != 10) return -1;
  const bool colon = text.find(u':') != UString::npos;
  const bool dash = text.find(u'-') != UString::npos;
  // Colons and dashes must both occur or both be absent: "2024-03-05T12:30:00" passes,
  // "20240305T12:30:00" does not.
  if (colon != dash) return -1;
  // The date goes first because ParseTime reads the day from `value`; if the time then fails,
  // `value` keeps the parsed date at midnight.
  if (!ParseDate(text.substr(0, separator), value)) return -1;
  return ParseTime(text.substr(separator + 1), value) ? 0 : -1;
}

std::unique_ptr<TimeFormatISO> CreateTimeFormatISO(int part, int option) {
  return std::make_unique<TimeFormatISO>(part, option);
}

std::uint64_t GetMonotonicTimeMs() {
  // The clock is probed once, on the first call. Later calls fall back to wall time and then to
  // processor time, and all bits set means that no clock could be read.
  static const bool monotonic = [] {
    timespec probe{};
    return clock_gettime(CLOCK_MONOTONIC, &probe) == 0;
  }();
  timespec now{};
  if (monotonic && clock_gettime(CLOCK_MONOTONIC, &now) == 0) {
    return static_cast<std::uint64_t>(now.tv_sec) * 1000 + static_cast<std::uint64_t>(now.tv_nsec) / 1000000;
  }
  timeval wall{};
  if (gettimeofday(&wall, nullptr) == 0) {
    return static_cast<std::uint64_t>(wall.tv_sec) * 1000 + static_cast<std::uint64_t>(wall.tv_usec) / 1000;
  }
  const std::clock_t processor = std::clock();
  if (processor == static_cast<std::clock_t>(-1)) return static_cast<std::uint64_t>(-1);
  return static_cast<std::uint64_t>(processor) * 1000 / 1000000;
}

timespec MonotonicDeadline(unsigned milliseconds) {
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  // The nanoseconds can pass one second and must be carried, since a valid timespec keeps them
  // below 1000000000. At 0.7 s past a second, 1500 ms gives 1200000000, so two seconds are added
  // and 200000000 remains.
  const std::int64_t nanoseconds = deadline.tv_nsec + static_cast<std::int64_t>(milliseconds % 1000) * 1000000;
  deadline.tv_sec += milliseconds / 1000 + nanoseconds / 1000000000;
  deadline.tv_nsec = nanoseconds % 1000000000;
  return deadline;
}

}  // namespace Common

std::int64_t GetSystemTimeMs() {
  // This is wall time, which can jump when the clock is set; measure intervals with
  // GetMonotonicTimeMs instead.
  timeval now{};
  gettimeofday(&now, nullptr);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_usec / 1000;
}

std::int64_t GetTimeZoneBiasMs() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (!localtime_r(&now, &local)) return 0;
  // tm_gmtoff is seconds east of UTC, daylight saving included, and the bias has the opposite
  // sign: two hours east gives -7200000.
  return -static_cast<std::int64_t>(local.tm_gmtoff) * 1000;
}
