/*
 * Tests message formatting, the mapping of levels and the contexts of child writers by reading
 * back what reaches the common trace. A TraceRecorder registers itself as a trace output for the
 * length of a test, so it is made before anything is written. Expected lines show the whole path:
 * the tracer's prefix if there is one, then the contexts from the root down, then the message.
 */
#include "http/archive_logging_writer.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "http/archive_trace_test_util.h"

namespace ArchiveServer::Logging {
namespace {

using Testing::TraceRecorder;

std::string Printed(const Message& message) {
  std::ostringstream stream;
  message.Print(stream);
  return stream.str();
}

TEST(ArchiveLoggingWriterTest, SimpleMessageFillsPlaceholdersInOrder) {
  EXPECT_EQ(Printed(SimpleMessage<int, std::string>("a {} b {} c", 1, "x")), "a 1 b x c");
  // No placeholder left for the second argument: only the first is written.
  EXPECT_EQ(Printed(SimpleMessage<int, int>("@{}", 7, 8)), "@7");
  // After the last argument's placeholder the rest stays as it is.
  EXPECT_EQ(Printed(SimpleMessage<int>("{} and {} {x", 3)), "3 and {} {x");
  // Without arguments nothing is searched for, so "{}" stays as text.
  EXPECT_EQ(Printed(SimpleMessage<>("plain {} text")), "plain {} text");
}

TEST(ArchiveLoggingWriterTest, NullFormatWritesNothingAndSetsBadState) {
  std::ostringstream stream;
  SimpleMessage<>(nullptr).Print(stream);
  EXPECT_TRUE(stream.bad());
  EXPECT_EQ(stream.str(), "");
}

TEST(ArchiveLoggingWriterTest, LevelsMapToTraceLevels) {
  // Made without a lowest level, the recorder also takes level 0, to which the out-of-range levels
  // 5 and -1 map.
  TraceRecorder recorder;
  auto writer = std::make_shared<CommonEventWriter>();
  for (int level : {0, 1, 2, 3, 4, 5, -1}) WriteText(*writer, level, "L" + std::to_string(level));
  auto lines = recorder.Lines(0x2A0);
  ASSERT_EQ(lines.size(), 7u);
  const int expected[] = {1, 2, 3, 4, 5, 0, 0};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(lines[i].level, expected[i]) << lines[i].text;
  EXPECT_EQ(lines[0].text, "L0");
}

// Counts how often it is printed.
class CountingMessage final : public Message {
 public:
  void Print(std::ostream& stream) const override {
    ++prints;
    stream << "counted";
  }
  // Mutable because Print is const and writers hold messages as pointers to const.
  mutable int prints = 0;
};

// Writers and tracers build no text for a level that no trace output takes.
TEST(ArchiveLoggingWriterTest, NothingIsPrintedBelowEveryOutputsLevel) {
  // Information is trace level 2; writer level 0 maps to 1 and is refused, writer level 1 maps to
  // 2 and is taken.
  TraceRecorder recorder(Common::kTraceInformation);
  auto root = std::make_shared<CommonEventWriter>();
  auto tracer = std::shared_ptr<Tracer>(CreateArchiveTracer("a"));
  const std::shared_ptr<Writer> writers[] = {root, root->CreateChild(MakeMessage("context")),
                                             std::make_shared<TracingWriter>(tracer)};
  for (const auto& writer : writers) {
    auto message = std::make_shared<CountingMessage>();
    // The same message goes through twice, so a count of 1 after the second write proves that the
    // first one never printed it.
    writer->Write(0, message);  // debug
    EXPECT_EQ(message->prints, 0);
    writer->Write(1, message);  // information
    EXPECT_EQ(message->prints, 1);
  }
  // The tracer is also called directly: both debug calls, one with an error, must leave no line in
  // the list below.
  tracer->Trace(Common::kTraceDebug, 0x2A0, "%s", "debug");
  tracer->TraceError(Common::kTraceDebug, Common::Error(0x2A00005, "broken", ERROR_LOCATION), "%s", "debug");
  tracer->Trace(Common::kTraceInformation, 0x2A0, "%s", "information");
  std::vector<std::string> texts;
  for (const auto& line : recorder.Lines()) texts.push_back(line.text);
  // One line per writer in array order, then the tracer's own information line.
  EXPECT_EQ(texts, (std::vector<std::string>{"counted", "context: counted", "Archive a: counted",
                                             "Archive a: information"}));
}

TEST(ArchiveLoggingWriterTest, ChildContextsAccumulateFromTheRoot) {
  TraceRecorder recorder;
  auto root = std::make_shared<CommonEventWriter>();
  // The middle writer is a temporary that is gone after this statement; the child still works
  // because it shares the root and the nested contexts.
  auto child = root->CreateChild(MakeMessage("a"))->CreateChild(MakeMessage("b"));
  WriteText(*child, 1, "message");
  // An empty message still gives a line, ending in the separator of the last context.
  WriteText(*child, 1, "");
  auto lines = recorder.Lines(0x2A0);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, "a: b: message");
  EXPECT_EQ(lines[1].text, "a: b: ");
}

TEST(ArchiveLoggingWriterTest, TracingWriterLinesCarryTheTracerPrefix) {
  TraceRecorder recorder;
  std::shared_ptr<Tracer> tracer = CreateArchiveTracer("A1");
  auto writer = std::make_shared<TracingWriter>(tracer);
  int object = 0;
  auto child = writer->CreateChild(MakeMessage("@{}", static_cast<const void*>(&object)));
  WriteText(*child, 1, "Destroyed.");
  // How a pointer prints depends on the standard library, so the expected text is made with the
  // same stream operator.
  std::ostringstream pointer;
  pointer << static_cast<const void*>(&object);
  auto lines = recorder.Lines(0x2A0);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "Archive A1: @" + pointer.str() + ": Destroyed.");
  EXPECT_EQ(lines[0].level, 2);
}

// A writer on the stack has no shared owner that the child could share.
TEST(ArchiveLoggingWriterTest, CreateChildOfUnsharedWriterThrowsBadWeakPtr) {
  CommonEventWriter writer;
  EXPECT_THROW(writer.CreateChild(MakeMessage("x")), std::bad_weak_ptr);
}

}  // namespace
}  // namespace ArchiveServer::Logging
