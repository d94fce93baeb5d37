/*
 * Checks calendar values, their ISO 8601 text and the process clocks against instants worked out
 * by hand. The fixture puts the process into UTC before a test and gives back the previous zone
 * afterwards. A test that needs another zone sets it before it builds or converts local values,
 * because the C library applies the current zone at that moment. Text goes through two small
 * helpers that create a formatter per call, so no formatter state passes from one check to the
 * next.
 */
#include "common/date_time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "common/utf8.h"

namespace Common {
namespace {

// Sets the process's time zone for one test and restores it afterwards.
class DateTimeTest : public ::testing::Test {
 protected:
  // Keeps whether TZ was set apart from its text, since an unset variable and an empty one select
  // different zones. The text is copied because the setenv that follows may invalidate the pointer
  // from getenv.
  void SetUp() override {
    const char* old = std::getenv("TZ");
    hadZone_ = old != nullptr;
    if (old) oldZone_ = old;
    SetZone("UTC0");
  }
  void TearDown() override {
    if (hadZone_) {
      setenv("TZ", oldZone_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  static void SetZone(const char* zone) {
    setenv("TZ", zone, 1);
    // Changing the variable is not enough: localtime_r need not look at TZ again, so tzset makes
    // the library take over the new zone.
    tzset();
  }
  static std::string Iso(const DateTime& value, int part = 2) {
    UString text;
    CreateTimeFormatISO(part, 0)->Format(value, text);
    return WideToAscii(text);
  }
  static int Parse(const char* text, DateTime& value, int part = 2) {
    return CreateTimeFormatISO(part, 0)->Parse(AsciiToWide(text), value);
  }

  // The sign in a POSIX zone counts westwards, so CET-1 lies one hour east of UTC. Summer time
  // runs from the last Sunday of March, at 02:00 by default, to the last Sunday of October at
  // 03:00.
  static constexpr const char* kCentralEurope = "CET-1CEST,M3.5.0,M10.5.0/3";
  static constexpr std::time_t kInstant = 1614834367;  // 2021-03-04T05:06:07Z

 private:
  bool hadZone_ = false;
  std::string oldZone_;
};

TEST_F(DateTimeTest, FieldsAreNormalisedAndTimeTLimitsAreKept) {
  SetZone(kCentralEurope);
  // 2020 is a leap year with 29 days in February, so day 30 carries over by one to 1 March. The
  // zone is an hour off UTC, which would show up in the seconds if a UTC value were converted as
  // local time.
  const DateTime value(DateTime::kUtc, 2020, 2, 30, 12, 0, 0, 5);
  ASSERT_TRUE(value.IsValid());
  EXPECT_EQ(value.GetYear(), 2020);
  EXPECT_EQ(value.GetMonth(), 3);
  EXPECT_EQ(value.GetDay(), 1);
  EXPECT_EQ(value.GetHour(), 12);
  EXPECT_EQ(value.GetMilliseconds(), 5);
  EXPECT_EQ(value.ToTimeT(), 1583064000);

  // 13:00 in winter is 12:00 UTC, hence the same second count as above.
  const DateTime local(DateTime::kLocal, 2020, 3, 1, 13, 0, 0, 0);
  EXPECT_EQ(local.ToTimeT(), 1583064000);

  // -1 is the C library's error result, so that second cannot be told from a failure; 0, right
  // beside it, is an ordinary value.
  EXPECT_FALSE(DateTime::FromTimeT(-1).IsValid());
  const DateTime epoch = DateTime::FromTimeT(0);
  EXPECT_TRUE(epoch.IsValid());
  EXPECT_EQ(epoch.GetKind(), DateTime::kUtc);
  EXPECT_EQ(epoch.GetYear(), 1970);
  EXPECT_EQ(epoch.ToLocal().GetHour(), 1);

  EXPECT_FALSE(DateTime().IsValid());
  EXPECT_EQ(DateTime().GetKind(), DateTime::kLocal);
  EXPECT_EQ(DateTime(DateTime::kUtc).GetKind(), DateTime::kUtc);
}

TEST_F(DateTimeTest, InvalidValuesCompareGreaterInBothOrders) {
  SetZone(kCentralEurope);
  const DateTime valid = DateTime::FromTimeT(kInstant);
  const DateTime invalid;
  // An invalid value is neither less than nor ordered consistently with a valid one, so a sort by
  // operator< needs the invalid values taken out first.
  EXPECT_EQ(DateTime::Compare(valid, invalid), 1);
  EXPECT_EQ(DateTime::Compare(invalid, valid), 1);
  EXPECT_TRUE(valid > invalid);
  EXPECT_TRUE(invalid > valid);
  EXPECT_FALSE(valid < invalid);
  EXPECT_FALSE(invalid < valid);
  // Conversions and the seconds of an invalid value.
  EXPECT_EQ(invalid.ToTimeT(), 0);
  EXPECT_FALSE(invalid.ToUtc().IsValid());
  EXPECT_EQ(invalid.ToUtc().GetKind(), DateTime::kUtc);
  EXPECT_FALSE(invalid.IsDaylightSavingTime());

  const DateTime local = valid.ToLocal();
  EXPECT_EQ(local.GetHour(), 6);
  EXPECT_EQ(DateTime::Compare(local, valid), 0);
  EXPECT_EQ(DateTime::Compare(valid, local), 0);
  // The two operands are of different kinds, so a single millisecond decides only after they are
  // brought to one kind.
  const DateTime later = local + 1;
  EXPECT_TRUE(valid < later);
  EXPECT_TRUE(later > valid);
  EXPECT_EQ(DateTime::DifferenceMs(later, valid), 1);
  // The right side is 1 + 2500 ms after the left one, which gives -2501.
  EXPECT_EQ(DateTime::DifferenceMs(valid, later + 2500), -2501);
}

TEST_F(DateTimeTest, Arithmetic) {
  DateTime value(DateTime::kUtc, 1970, 1, 1, 0, 0, 1, 0);
  DateTime copy = value;
  // One second less 1000 ms is exactly the epoch and still valid; less 1500 ms it would be -500
  // ms, which is not.
  copy.AddMilliseconds(-1000);
  EXPECT_TRUE(copy.IsValid());
  EXPECT_EQ(copy.ToTimeT(), 0);
  value.AddMilliseconds(-1500);
  EXPECT_FALSE(value.IsValid());
  value.AddMinutes(5);  // stays invalid
  EXPECT_FALSE(value.IsValid());

  DateTime minutes(DateTime::kUtc, 2021, 12, 31, 23, 59, 0, 250);
  // The minutes carry through hour, day, month and year, and the 250 ms stay. Going back 25 hours
  // from 00:01 on 1 January then crosses two midnights, to 23:01 on 30 December.
  minutes.AddMinutes(2);
  EXPECT_EQ(Iso(minutes), "2022-01-01T00:01:00.250Z");
  minutes.AddHours(-25);
  EXPECT_EQ(Iso(minutes), "2021-12-30T23:01:00.250Z");
  // 2 to the power of 32 hours is out of the 32-bit range, so the value must become invalid and
  // not wrap round to adding zero hours.
  minutes.AddHours(std::int64_t{1} << 32);
  EXPECT_FALSE(minutes.IsValid());
}

TEST_F(DateTimeTest, AddHoursCountsElapsedTimeAcrossDaylightSavingChanges) {
  SetZone(kCentralEurope);
  struct Case {
    int month, day;
    int hourAfter;  // local reading 24 hours later
  };
  // Clocks go back on 31 October 2021, so 24 elapsed hours after 12:00 read 11:00; they go forward
  // on 28 March, which gives 13:00. June has no change and stays at 12:00.
  const Case cases[] = {{10, 30, 11}, {3, 27, 13}, {6, 1, 12}};
  for (const auto& c : cases) {
    DateTime value(DateTime::kLocal, 2021, c.month, c.day, 12, 0, 0, 0);
    const DateTime byMilliseconds = value + 86400000;
    value.AddHours(24);
    EXPECT_EQ(DateTime::Compare(value, byMilliseconds), 0) << c.month;
    EXPECT_EQ(value.GetHour(), c.hourAfter) << c.month;
  }
  EXPECT_TRUE(DateTime(DateTime::kLocal, 2021, 7, 1, 0, 0, 0, 0).IsDaylightSavingTime());
  EXPECT_FALSE(DateTime(DateTime::kUtc, 2021, 1, 1, 0, 0, 0, 0).IsDaylightSavingTime());
}

TEST_F(DateTimeTest, FormatIso) {
  const DateTime utc(DateTime::kUtc, 2021, 3, 4, 5, 6, 7, 89);
  EXPECT_EQ(Iso(utc), "2021-03-04T05:06:07.089Z");
  EXPECT_EQ(Iso(utc, 0), "2021-03-04");
  EXPECT_EQ(Iso(utc, 1), "05:06:07.089Z");
  // A local value at offset zero is written with Z, not +00:00.
  EXPECT_EQ(Iso(utc.ToLocal()), "2021-03-04T05:06:07.089Z");  // a zone at UTC+0
  SetZone("XXX-2");
  EXPECT_EQ(Iso(utc.ToLocal()), "2021-03-04T07:06:07.089+02:00");
  // Here the zone lies west of UTC: 05:06 less 5:30 is 23:36 on the day before, so the date
  // changes too.
  SetZone("XXX+5:30");
  EXPECT_EQ(Iso(utc.ToLocal()), "2021-03-03T23:36:07.089-05:30");
  // The year is padded to four places with a blank, not a zero.
  EXPECT_EQ(Iso(DateTime(DateTime::kUtc, 999, 1, 2, 3, 4, 5, 6), 0), " 999-01-02");
}

TEST_F(DateTimeTest, ParseIso) {
  SetZone("XXX-2");
  struct Case {
    const char* text;
    std::time_t seconds;
    int milliseconds;
  };
  // The texts all name 05:06:07 UTC: for instance, 01:36:07 at -03:30 is 3:30 behind it. The zone
  // is two hours east, so a text without an offset has to read 07:06:07.
  const Case cases[] = {
      {"2021-03-04T05:06:07.089Z", kInstant, 89},
      {"2021-03-04 07:06:07.089+02:00", kInstant, 89},
      {"2021-03-04T01:36:07.089-03:30", kInstant, 89},
      {"20210304T050607Z", kInstant, 0},
      {"20210304T070607+0200", kInstant, 0},
      {"2021-03-04T07:06:07.089+02:00junk", kInstant, 89},  // after the offset nothing is read
      {"2021-03-04T07:06:07", kInstant, 0},                 // no zone: local time
      {"21-03-04T07:06:07", kInstant, 0},
  };
  for (const auto& c : cases) {
    // Starting from a UTC value shows that parsing itself switches the kind to local.
    DateTime value(DateTime::kUtc);
    ASSERT_EQ(Parse(c.text, value), 0) << c.text;
    EXPECT_EQ(value.GetKind(), DateTime::kLocal) << c.text;
    EXPECT_EQ(value.ToTimeT(), c.seconds) << c.text;
    EXPECT_EQ(value.GetMilliseconds(), c.milliseconds) << c.text;
  }
  DateTime old(DateTime::kLocal);
  ASSERT_EQ(Parse("69-01-01T00:00:00", old), 0);
  EXPECT_EQ(old.GetYear(), 1969);
  ASSERT_EQ(Parse("68-12-31T00:00:00", old), 0);
  EXPECT_EQ(old.GetYear(), 2068);

  // Dashes and colons must be used throughout or not at all, fractions have exactly three digits,
  // and an offset needs its minutes. Text after Z is refused, although text after a numeric offset
  // is ignored.
  const char* failures[] = {
      "2021-03-04T05:06:07.9Z",
      "2021-03-04T050607Z",
      "2021-03-04T05:06:07Zx",
      "2021-03-04T05:06 07Z",
      "210304T050607",
      "2021-03-04T05:06:07.0891Z",
      "2021/03/04T05:06:07",
      "",
      "2021-03-04T05:06",
      "2021-03-04T05:06:07+02",
      "2021-3-04T05:06:07Z",
      "20210304T0506:07Z",
      "2021-03-04T",
      "2021-03-04T05:06:07?",
  };
  for (const char* text : failures) {
    // Only the result is checked, since a text that fails in its time part may already have
    // changed the date.
    DateTime value = DateTime::FromTimeT(42);
    EXPECT_EQ(Parse(text, value), -1) << text;
  }
}

TEST_F(DateTimeTest, ParseSingleParts) {
  const DateTime before = DateTime::FromTimeT(42);
  DateTime value = before;
  // Month 13 of 2021 carries into January 2022. A date alone leaves the kind as it was, here UTC.
  EXPECT_EQ(Parse("2021-13-01", value, 0), 0);  // normalised
  EXPECT_EQ(Iso(value, 0), "2022-01-01");
  EXPECT_EQ(value.GetKind(), DateTime::kUtc);
  // The date comes from the value parsed above. The result is local, but the fixture's zone is
  // UTC, so it still prints with Z.
  EXPECT_EQ(Parse("12:30:00.500Z", value, 1), 0);
  EXPECT_EQ(Iso(value), "2022-01-01T12:30:00.500Z");

  value = before;
  EXPECT_EQ(Parse("2021-03-04x", value, 0), -1);
  EXPECT_EQ(Parse("12:3", value, 1), -1);
  EXPECT_EQ(DateTime::Compare(value, before), 0);  // unchanged
  // With no valid date to take over, a time alone cannot be parsed.
  DateTime noDate;
  EXPECT_EQ(Parse("12:30:00", noDate, 1), -1);
}

TEST_F(DateTimeTest, IsoTextRoundTrips) {
  SetZone(kCentralEurope);
  // The last text is second 2147483648, one more than a signed 32-bit count can hold.
  const char* texts[] = {"2021-03-04T05:06:07.089Z", "1999-12-31T23:59:59.999Z", "2038-01-19T03:14:08.000Z"};
  for (const char* text : texts) {
    DateTime value;
    ASSERT_EQ(Parse(text, value), 0) << text;
    EXPECT_EQ(Iso(value.ToUtc()), text);
  }
}

TEST_F(DateTimeTest, Clocks) {
  SetZone("XXX-2");
  // Two hours east is 2 * 3600 * 1000 ms with a minus sign; 5:30 west is 19800 s and positive.
  EXPECT_EQ(GetTimeZoneBiasMs(), -7200000);
  SetZone("XXX+5:30");
  EXPECT_EQ(GetTimeZoneBiasMs(), 19800000);

  const std::uint64_t first = GetMonotonicTimeMs();
  const std::uint64_t second = GetMonotonicTimeMs();
  // Both readings may fall into the same millisecond, so equality is allowed.
  EXPECT_LE(first, second);

  // std::time reads the coarse clock, up to a tick behind the precise one
  // GetSystemTimeMs reads: its bounds come from the precise wall clock, and
  // those of DateTime, which reads std::time, from std::time.
  const std::time_t coarseBefore = std::time(nullptr);
  const auto wallSeconds = [] {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::int64_t>(now.tv_sec);
  };
  // Whole seconds read on either side of the call bracket its result, even when the second changes
  // in between.
  const std::int64_t before = wallSeconds();
  const std::int64_t now = GetSystemTimeMs();
  const std::int64_t after = wallSeconds();
  EXPECT_GE(now / 1000, before);
  EXPECT_LE(now / 1000, after);
  const DateTime utc = DateTime::NowUtc();
  EXPECT_TRUE(utc.IsValid());
  EXPECT_GE(utc.ToTimeT(), coarseBefore);
  EXPECT_EQ(DateTime::NowLocal().GetKind(), DateTime::kLocal);
}

}  // namespace
}  // namespace Common
