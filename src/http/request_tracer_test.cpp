/*
 * Traces through tracers made by CreateRequestTracer and reads the lines back from a recorder,
 * then calls FormatPrefix directly with a buffer that is too small.
 */
#include "http/request_tracer.h"

#include <gtest/gtest.h>

#include "common/error.h"
#include "http/archive_trace_test_util.h"

namespace Http {
namespace {

using ArchiveServer::Testing::TraceRecorder;

TEST(RequestTracerTest, LinesNameRequestHandlerAndMaskedSession) {
  TraceRecorder recorder;
  const std::string sessionId = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
  CreateRequestTracer(42, "ArchivesHandler", "")->Trace(Common::kTraceInformation, 0x2A0, "Entered %d.", 1);
  // The largest 64-bit number shows that it is printed unsigned; read as signed it would be -1.
  CreateRequestTracer(18446744073709551615ull, "Data", sessionId)->Trace(Common::kTraceDebug, 0x2A0, "Exited.");
  CreateRequestTracer(7, "Data", sessionId)
      ->TraceError(Common::kTraceError, Common::Error(0x2A0000D, "No session.", ERROR_LOCATION), nullptr);

  const auto lines = recorder.Lines(0x2A0);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].text, "S+42 ArchivesHandler [no session]: Entered 1.");
  EXPECT_EQ(lines[0].level, 2);
  EXPECT_EQ(lines[1].text, "S+18446744073709551615 Data 6F96***: Exited.");
  // The prefix up to the colon has 17 characters, so index 17 holds the kind character: a line
  // break for this error, a blank in the lines above.
  EXPECT_EQ(lines[2].text.substr(0, 17), "S+7 Data 6F96***:");
  EXPECT_EQ(lines[2].text[17], '\n');
  for (const auto& line : recorder.Lines()) {
    EXPECT_EQ(line.text.find("8B86"), std::string::npos) << line.text;
  }
}

TEST(RequestTracerTest, PrefixLengthAsSnprintf) {
  const auto tracer = CreateRequestTracer(1, "H", "");
  // Room for three characters and the terminator, while the reported length stays 20.
  char small[4] = {};
  const std::string full = "S+1 H [no session]: ";
  EXPECT_EQ(tracer->FormatPrefix(small, sizeof small, ' '), static_cast<int>(full.size()));
  EXPECT_STREQ(small, "S+1");
}

}  // namespace
}  // namespace Http
