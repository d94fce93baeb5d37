/*
 * Checks the exact text of formatted errors: single records, chains, trace levels, channels and
 * locations. The tests build errors through the public constructors, format them and compare the
 * UTF-8 form with a literal. Only where a value cannot be known beforehand, or cannot be set from
 * outside, do they reach into the record itself.
 */
#include "common/error_format.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>

#include "common/error_record.h"
#include "common/utf8.h"

namespace Common {
namespace {

std::string Narrow(const UString& text) { return ConvertToUtf8(text); }

std::string Hex(std::uint64_t v) {
  char b[32];
  std::snprintf(b, sizeof b, "0x%" PRIx64, v);
  return b;
}

TEST(ErrorFormatTest, EmptyErrorIsSuccess) { EXPECT_EQ(Narrow(FormatError(Error())), "Success"); }

TEST(ErrorFormatTest, ChainWithPosixReasonGivesTheMultiLineText) {
  Error e(0x4000E, u"Text of the head record.", ErrorLocation{0x1234, "path/of/the/source", "GetDriveSize", 27});
  e.AddPosixError(ENOENT);
  // The reason's location id and line depend on where AddPosixError stands in its source, so the
  // expected text takes them from the record. The pointer outlives the temporary Error because e
  // still holds the chain.
  const ErrorRecord* posix = e.GetReason().GetRecord();
  const std::string expected = std::string("Error 0x4000e: Text of the head record.\n") +
                               "| line: 0x1234\n"
                               "| file: path/of/the/source:27\n"
                               "| function: GetDriveSize\n"
                               "| $module: tarvenhost_dulma64_122\n"
                               "|\n"
                               "| error 0xfff1: No such file or directory\n"
                               "| line: " +
                               Hex(posix->locationId) +
                               "\n"
                               "| file: " +
                               posix->file + ":" + std::to_string(posix->line) +
                               "\n"
                               "| function: AddPosixError\n"
                               "| code: 0x2\n"
                               "| $module: tarvenhost_dulma64_122";
  EXPECT_EQ(Narrow(FormatError(e)), expected);
}

TEST(ErrorFormatTest, LineBreaksInTextsAndFieldsAreIndented) {
  static const ErrorFieldKind kind("detail,$module", {{"detail", ErrorFieldType::Text}});
  // One break is in the text and one in the field value; both must come out as "\n| ".
  Error e(0x10, "two\nlines", kind, {"a\nb"}, ErrorLocation{1, nullptr, nullptr, 0});
  EXPECT_EQ(Narrow(FormatError(e)),
            "Error 0x10: two\n| lines\n| line: 0x1\n| detail: a\n| b\n| $module: tarvenhost_dulma64_122");
}

TEST(ErrorFormatTest, RecordWithoutFileHasNoFileLineAndLineZeroShowsZero) {
  Error noFile(0x10, ErrorLocation{1, nullptr, "F", 5});
  EXPECT_EQ(Narrow(FormatError(noFile)).find("| file:"), std::string::npos);
  Error lineZero(0x10, ErrorLocation{1, "a.cpp", nullptr, 0});
  EXPECT_NE(Narrow(FormatError(lineZero)).find("| file: a.cpp:0"), std::string::npos);
}

TEST(ErrorFormatTest, ReasonWithCodeZeroEndsTheText) {
  // A deserialised chain cannot hold code 0, so build the record by hand.
  Error head(0x10, ErrorLocation{1, nullptr, nullptr, 0});
  Error reason(0x20, ErrorLocation{2, nullptr, nullptr, 0});
  Error last(0x30, ErrorLocation{3, nullptr, nullptr, 0});
  // The chain is head, reason, last. With the middle code set to 0, last must vanish from the text
  // too, although its own code is 0x30.
  reason.AddReason(last);
  head.AddReason(reason);
  // This works because GetReason refers to the very record in head's chain and not to a copy.
  const_cast<ErrorRecord*>(head.GetReason().GetRecord())->code = 0;
  EXPECT_EQ(Narrow(FormatError(head)), "Error 0x10\n| line: 0x1\n| $module: tarvenhost_dulma64_122");
}

TEST(ErrorFormatTest, ChannelAndLevelLines) {
  Error e(0x10, ErrorLocation{1, nullptr, nullptr, 0});
  EXPECT_EQ(Narrow(FormatError("http", 4, e)),
            "Error 0x10\n| trace level: error\n| channel: http\n| line: 0x1\n| $module: tarvenhost_dulma64_122");
  EXPECT_EQ(Narrow(FormatError(nullptr, 9, e)),
            "Error 0x10\n| trace level: 9\n| line: 0x1\n| $module: tarvenhost_dulma64_122");
  // Without a record the block ends after the location id, so even the $module line is absent.
  EXPECT_EQ(Narrow(FormatError("c", 1, Error())), "Error 0x0\n| trace level: debug\n| channel: c\n| line: 0x0");
}

TEST(ErrorFormatTest, EveryTraceLevelHasItsWord) {
  const struct {
    std::int32_t level;
    const char* word;
  } cases[] = {{1, "debug"},          {2, "information"}, {3, "warning"}, {4, "error"},
               {5, "critical error"}, {0, "0"},           {6, "6"}};
  const Error e(0x10, ErrorLocation{1, nullptr, nullptr, 0});
  for (const auto& c : cases) {
    EXPECT_EQ(Narrow(FormatError(nullptr, c.level, e)),
              std::string("Error 0x10\n| trace level: ") + c.word + "\n| line: 0x1\n| $module: tarvenhost_dulma64_122")
        << c.level;
  }
}

TEST(ErrorFormatTest, InvalidUtf8FieldIsShownWithReplacements) {
  static const ErrorFieldKind kind("f,$module", {{"f", ErrorFieldType::Text}});
  // 0x80 is a continuation byte with no lead byte before it, so it becomes a single U+FFFD between
  // "a" and "z".
  Error e(0x10, "t", kind, {"a\x80z"}, ErrorLocation{1, nullptr, nullptr, 0});
  EXPECT_NE(FormatError(e).find(u"| f: a\uFFFDz"), UString::npos);
}

TEST(ErrorFormatTest, LocationText) {
  EXPECT_EQ(FormatErrorLocation(ErrorLocation{0xabc, "src/a.cpp", "Run", 12}), "0xabc, src/a.cpp:12, Run");
  EXPECT_EQ(FormatErrorLocation(ErrorLocation{0, nullptr, nullptr, 0}), "0x0");
}

}  // namespace
}  // namespace Common
