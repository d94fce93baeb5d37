/*
 * Tests the exact lines that tracers produce and how little work they do for them. Each test
 * registers a TraceRecorder, writes through a tracer and compares the recorded text, level,
 * facility and number. Facility 672 is 0x2A0 in decimal; filtering by it keeps out records of
 * other facilities, such as a reported assertion. CountingTracer and CountingLogic count prefix
 * formatting and level checks instead.
 */
#include "http/archive_tracer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/error_format.h"
#include "common/utf8.h"
#include "http/archive_trace_test_util.h"

namespace ArchiveServer {
namespace {

using Testing::TraceRecorder;

TEST(ArchiveTracerTest, TraceWritesPrefixAndMessageWithLevelAndFacility) {
  TraceRecorder recorder;
  auto tracer = CreateArchiveTracer("A1");
  tracer->Trace(Common::kTraceInformation, 672, "ReadWriteArchiverImpl::Close called withCommit=%d.", 1);
  auto lines = recorder.Lines(672);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "Archive A1: ReadWriteArchiverImpl::Close called withCommit=1.");
  EXPECT_EQ(lines[0].level, 2);
  EXPECT_EQ(lines[0].number, 0u);
}

TEST(ArchiveTracerTest, NullOrEmptyFormatGivesPrefixAlone) {
  TraceRecorder recorder;
  auto tracer = CreateArchiveTracer("A1");
  tracer->Trace(Common::kTraceWarning, 672, nullptr);
  // Unlike the null and the empty format, this one does go through vsnprintf, which answers 0; the
  // line is the same.
  tracer->Trace(Common::kTraceWarning, 672, "%s", "");
  const char* empty = "";
  tracer->Trace(Common::kTraceWarning, 672, empty);
  auto lines = recorder.Lines(672);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].text, "Archive A1: ");
  EXPECT_EQ(lines[1].text, "Archive A1: ");
  EXPECT_EQ(lines[2].text, "Archive A1: ");
}

TEST(ArchiveTracerTest, LongMessageIsCutToTheLineBuffer) {
  TraceRecorder recorder;
  auto tracer = CreateArchiveTracer("A1");
  const std::string message(10000, 'm');
  tracer->Trace(Common::kTraceInformation, 672, "%s", message.c_str());
  auto lines = recorder.Lines(672);
  ASSERT_EQ(lines.size(), 1u);
  // One byte of the 4096 is kept for the terminator, so 12 characters of prefix leave 4083 of the
  // message.
  EXPECT_EQ(lines[0].text.size(), BaseTracer::kLineSize - 1);
  EXPECT_EQ(lines[0].text.substr(0, 12), "Archive A1: ");
}

// The prefix needs 8 + 5000 + 2 = 5010 characters and is cut to 4095. Nothing of the message fits,
// yet the line is still traced and the assertion is reported beside it.
TEST(ArchiveTracerTest, OverlongNameReportsAssertionAndTracesCutPrefix) {
  TraceRecorder recorder;
  auto tracer = CreateArchiveTracer(std::string(5000, 'n'));
  tracer->Trace(Common::kTraceInformation, 672, "message %d", 5);
  EXPECT_TRUE(recorder.HasAssertion("static_cast<unsigned>(written) < BuffSize"));
  auto lines = recorder.Lines(672);
  ASSERT_EQ(lines.size(), 1u);
  // 4095 characters less the 8 of "Archive " leave 4087 of the name.
  EXPECT_EQ(lines[0].text, "Archive " + std::string(BaseTracer::kLineSize - 1 - 8, 'n'));
}

TEST(ArchiveTracerTest, TraceErrorWithoutFormatPutsErrorTextOnNextLine) {
  TraceRecorder recorder;
  auto tracer = CreateArchiveTracer("A1");
  const Common::Error error(0x2A00045, "Item not found.", ERROR_LOCATION);
  tracer->TraceError(Common::kTraceError, error, nullptr);
  auto lines = recorder.Lines(0x2A0);
  ASSERT_EQ(lines.size(), 1u);
  // The line feed takes the place of the blank that ends the prefix in other lines.
  EXPECT_EQ(lines[0].text, "Archive A1:\n" + Common::WideToAscii(Common::FormatError(error)));
  EXPECT_EQ(lines[0].level, 4);
  // The code 0x2A00045 is split into facility 0x2A0, by which the line was found, and number 0x45.
  EXPECT_EQ(lines[0].number, 0x45u);
}

TEST(ArchiveTracerTest, TraceErrorWithFormatPutsMessageThenErrorText) {
  TraceRecorder recorder;
  auto tracer = CreateArchiveTracer("A1");
  const Common::Error error(0x2A0002D, u"Caf\u00e9 \u0141", ERROR_LOCATION);
  tracer->TraceError(Common::kTraceWarning, error, "copy %s", "x");
  auto lines = recorder.Lines(0x2A0);
  ASSERT_EQ(lines.size(), 1u);
  const std::string expected = "Archive A1: copy x\n" + Common::WideToAscii(Common::FormatError(error));
  EXPECT_EQ(lines[0].text, expected);
  // Units beyond U+00FF keep their low byte.
  EXPECT_NE(lines[0].text.find(std::string("Caf\xe9 \x41")), std::string::npos);
}

// The empty error's code gives facility 0 as well as number 0, so the line is looked up there.
TEST(ArchiveTracerTest, TraceErrorOfEmptyErrorTracesSuccessWithNumberZero) {
  TraceRecorder recorder;
  auto tracer = CreateArchiveTracer("A1");
  tracer->TraceError(Common::kTraceInformation, Common::Error(), nullptr);
  std::vector<Testing::TraceLine> lines;
  for (auto& line : recorder.Lines(0)) {
    // Facility 0 is not the archive layer's own, so only lines that start with this tracer's
    // prefix are counted.
    if (line.text.rfind("Archive A1:", 0) == 0) lines.push_back(line);
  }
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "Archive A1:\n" + Common::WideToAscii(Common::FormatError(Common::Error())));
  EXPECT_EQ(lines[0].number, 0u);
}

// A request-like tracer that counts how often its prefix is formatted.
class CountingTracer final : public BaseTracer {
 public:
  int FormatPrefix(char* buffer, std::size_t size, char kind) const override {
    ++formatted;
    return std::snprintf(buffer, size, "P+%d:%c", 7, kind);
  }
  // Mutable because FormatPrefix is const; starts at 0 for each tracer, as the prefix is cached
  // per object.
  mutable std::atomic<int> formatted{0};
};

// Counts the level checks of every line; takes warnings and above.
class CountingLogic final : public TraceRecorder {
 public:
  CountingLogic() : TraceRecorder(Common::kTraceWarning) {}
  bool Takes(const char* module, std::int32_t level) const override {
    ++asked;
    // Counts first, then lets the recorder decide, so refused levels are counted too.
    return TraceRecorder::Takes(module, level);
  }
  mutable std::atomic<int> asked{0};
};

TEST(ArchiveTracerTest, PrefixIsFormattedOnceAtTheFirstLineWrittenAndLevelAskedOnce) {
  CountingLogic logic;
  CountingTracer tracer;
  // A refused line costs one level check and no prefix.
  tracer.Trace(Common::kTraceDebug, 672, "not taken %d", 1);
  EXPECT_EQ(tracer.formatted, 0);
  EXPECT_EQ(logic.asked, 1);

  tracer.Trace(Common::kTraceWarning, 672, "one %d", 1);
  tracer.Trace(Common::kTraceError, 672, nullptr);
  // An error line between plain ones: its prefix ends in a line feed but comes from the same
  // cached text, so the count stays 1.
  tracer.TraceError(Common::kTraceError, Common::Error(0x2A00045, "Item not found.", ERROR_LOCATION), nullptr);
  tracer.Trace(Common::kTraceWarning, 672, "two");
  EXPECT_EQ(tracer.formatted, 1);
  // One refused line and four written ones, each asked about once.
  EXPECT_EQ(logic.asked, 5);

  std::vector<std::string> texts;
  // Cuts the error line before its message, leaving out what FormatError adds from there on; in
  // the other lines nothing is found and substr keeps the whole text.
  for (const auto& line : logic.Lines()) texts.push_back(line.text.substr(0, line.text.find("Item not found")));
  const std::vector<std::string> expected = {"P+7: one 1", "P+7: ", "P+7:\nError 0x2a00045: ", "P+7: two"};
  EXPECT_EQ(texts, expected);
}

}  // namespace
}  // namespace ArchiveServer
