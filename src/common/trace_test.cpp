/*
 * Checks the routing of trace calls with logics that write each call they receive into a vector.
 * The fixture owns one logic that receives all levels and one bound to the threshold; tests
 * register what they need, trace through the free functions and read the recorded calls.
 * Registration and threshold are shared by the whole process, so the fixture restores both around
 * each test.
 */
#include "common/trace.h"

#include <gtest/gtest.h>

#include <vector>

namespace Common {
namespace {

// Leaves TraceBytes alone, so 8-bit texts arrive in Trace through the default widening. The other
// two overrides reuse the number field: TraceWithArguments stores the argument count there,
// TraceError the error code.
class RecordingLogic : public TraceLogic {
 public:
  explicit RecordingLogic(bool all) : all_(all) {}
  void Trace(const char* module, std::int32_t level, std::uint32_t facility, std::uint32_t number,
             const UChar* text) override {
    // The module and text pointers are copied into strings, because they need not outlive the
    // call.
    calls.push_back({module ? module : "", level, facility, number, text});
  }
  void TraceWithArguments(const char*, std::int32_t level, std::uint32_t, std::uint32_t, const UChar* text,
                          const NamedTraceArgument*, std::size_t count) override {
    calls.push_back({"args", level, 0, static_cast<std::uint32_t>(count), text});
  }
  void TraceError(const char*, std::int32_t level, const Error& error) override {
    calls.push_back({"error", level, 0, error.GetCode(), u""});
  }
  bool ReceivesAllLevels() const override { return all_; }

  struct Call {
    std::string module;
    std::int32_t level;
    std::uint32_t facility, number;
    UString text;
  };
  std::vector<Call> calls;

 private:
  bool all_;
};

class TraceTest : public ::testing::Test {
 protected:
  void SetUp() override { SetTraceLevel(2); }
  void TearDown() override {
    // Removing a logic that was never added does nothing, so both can go here whatever the test
    // registered. This must happen before the fixture's members are destroyed.
    RemoveTraceLogic(&all);
    RemoveTraceLogic(&some);
    SetTraceLevel(2);
  }
  RecordingLogic all{true};
  RecordingLogic some{false};
};

TEST_F(TraceTest, WithoutLogicsNothingHappens) {
  Trace(5, 1, 2, "ignored");
  TraceError(5, Error(1, ERROR_LOCATION));
  EXPECT_TRUE(all.calls.empty());
}

TEST_F(TraceTest, ThresholdSkipsOnlyLogicsThatDoNotWantAllLevels) {
  AddTraceLogic(&all);
  AddTraceLogic(&some);
  // Level 1 is below the threshold of 2, so only the logic for all levels gets it; the warning at
  // level 3 reaches both.
  Trace(1, 7, 8, "debug");
  Trace("mod", 3, 7, 8, u"warning");
  EXPECT_EQ(all.calls.size(), 2u);
  ASSERT_EQ(some.calls.size(), 1u);
  EXPECT_EQ(some.calls[0].module, "mod");
  EXPECT_EQ(some.calls[0].text, u"warning");
  // Levels compare as signed numbers: -1 is at least -5, so the record passes.
  SetTraceLevel(-5);
  Trace(-1, 0, 0, "negative level passes a lower threshold");
  EXPECT_EQ(some.calls.size(), 2u);
}

// Takes records of a level and above only, as a channel does.
class ChannelLogic final : public RecordingLogic {
 public:
  // Asks for all levels, which takes the threshold out of play and leaves Takes alone to decide.
  explicit ChannelLogic(std::int32_t lowest) : RecordingLogic(true), lowest_(lowest) {}
  // A test's local logic dies before TearDown runs, and TearDown does not know it, so it has to
  // unregister itself.
  ~ChannelLogic() override { RemoveTraceLogic(this); }
  bool Takes(const char*, std::int32_t level) const override { return level >= lowest_; }

 private:
  std::int32_t lowest_;
};

// A record is enabled when a logic past the threshold takes it; a narrow
// text no logic takes reaches none.
TEST_F(TraceTest, IsTraceEnabledAsksTheLogicsPastTheThreshold) {
  EXPECT_FALSE(IsTraceEnabled(nullptr, 5));  // no logic
  ChannelLogic channel(3);
  AddTraceLogic(&channel);
  EXPECT_FALSE(IsTraceEnabled("m", 2));
  EXPECT_TRUE(IsTraceEnabled("m", 3));
  Trace(2, 7, 8, "not taken");
  Trace(3, 7, 8, "taken");
  ASSERT_EQ(channel.calls.size(), 1u);
  EXPECT_EQ(channel.calls[0].text, u"taken");
  AddTraceLogic(&some);  // takes every record past the threshold (2)
  // Level 1 fails twice: it is under the threshold for one logic and under 3 for the other. Level
  // 2 passes through the first alone.
  EXPECT_FALSE(IsTraceEnabled("m", 1));
  EXPECT_TRUE(IsTraceEnabled("m", 2));
}

// A made record's text is made only for a level some logic takes.
TEST_F(TraceTest, AMadeRecordIsMadeOnlyWhenTaken) {
  int makes = 0;
  const auto make = [&makes] {
    ++makes;
    return "made";
  };
  EXPECT_FALSE(TraceMade(5, 1, 2, make));  // no logic
  ChannelLogic channel(3);
  AddTraceLogic(&channel);
  // The count stays 0 because the level is checked before the maker is asked.
  EXPECT_FALSE(TraceMade(2, 1, 2, make));
  EXPECT_EQ(makes, 0);
  EXPECT_TRUE(TraceMade(3, 1, 2, make));
  EXPECT_EQ(makes, 1);
  ASSERT_EQ(channel.calls.size(), 1u);
  EXPECT_EQ(channel.calls[0].text, u"made");
  EXPECT_EQ(channel.calls[0].facility, 1u);
  EXPECT_EQ(channel.calls[0].number, 2u);
}

TEST_F(TraceTest, RegisteredTwiceReceivesOnceAndOneRemovalRemoves) {
  AddTraceLogic(&all);
  AddTraceLogic(&all);
  TraceError(4, Error(0x42, ERROR_LOCATION));
  ASSERT_EQ(all.calls.size(), 1u);
  EXPECT_EQ(all.calls[0].number, 0x42u);
  // One removal empties the set despite the two additions, which also deletes the composite.
  RemoveTraceLogic(&all);
  Trace(5, 0, 0, "gone");
  EXPECT_EQ(all.calls.size(), 1u);
  AddTraceLogic(&all);  // a new composite
  Trace(5, 0, 0, "back");
  EXPECT_EQ(all.calls.size(), 2u);
}

TEST_F(TraceTest, EightBitTextIsWidenedByteByByte) {
  AddTraceLogic(&all);
  Trace(2, 0, 0, "\xE9\xFF");
  // 601 bytes exceed the 512-unit buffer, so this takes the heap path; the last byte shows that
  // the tail is widened too.
  const std::string long_text = std::string(600, 'x') + "\xE9";  // past the widening's stack buffer
  Trace(2, 0, 0, long_text.c_str());
  ASSERT_EQ(all.calls.size(), 2u);
  EXPECT_EQ(all.calls[0].text, UString(u"\u00E9\u00FF"));
  EXPECT_EQ(all.calls[1].text, UString(600, u'x') + u"\u00E9");
}

TEST_F(TraceTest, ArgumentsAreForwarded) {
  AddTraceLogic(&all);
  TraceArgument value("text");
  NamedTraceArgument args[] = {{"name", &value}};
  TraceWithArguments(2, 0, 0, u"t", args, 1);
  ASSERT_EQ(all.calls.size(), 1u);
  // The recording logic keeps the argument count as the number, so 1 means that one argument
  // arrived.
  EXPECT_EQ(all.calls[0].number, 1u);
}

TEST(TraceArgumentTest, ResetReleasesTheTextAndLeavesNone) {
  TraceArgument argument("copy me");
  EXPECT_EQ(argument.tag, TraceArgument::kText);
  EXPECT_STREQ(static_cast<const char*>(argument.value), "copy me");
  argument.Reset();
  EXPECT_EQ(argument.tag, TraceArgument::kNone);
  EXPECT_EQ(argument.value, nullptr);
  // A null text is accepted and gives no copy.
  EXPECT_EQ(TraceArgument(nullptr).value, nullptr);
}

}  // namespace
}  // namespace Common
