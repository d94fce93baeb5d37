/*
 * Carries messages from a writer tree to the trace output. Contextual writers wrap a message in
 * their context and pass it inward until a root writer prints the whole nest into one string and
 * traces it. The level is checked before each of these steps, so a refused message costs neither a
 * wrapper nor any text.
 */
#include "http/archive_logging_writer.h"

#include <sstream>

#include "common/trace.h"

namespace ArchiveServer::Logging {

namespace {

std::string PrintToString(const Message& message) {
  std::ostringstream stream;
  message.Print(stream);
  return stream.str();
}

}  // namespace

// Either part may itself be contextual, so nesting prints recursively, as in "a: b: message".
void ContextualMessage::Print(std::ostream& stream) const {
  context_->Print(stream);
  stream << ": ";
  message_->Print(stream);
}

// The range is checked before adding, so even the largest int cannot overflow: 3 gives 4, 5 and -1
// give 0.
Common::TraceLevel ToTraceLevel(int level) {
  return static_cast<Common::TraceLevel>(level >= 0 && level <= 4 ? level + 1 : 0);
}

bool Takes(int level) { return Common::IsTraceEnabled(nullptr, ToTraceLevel(level)); }

void ContextualWriter::Write(int level, const std::shared_ptr<const Message>& message) {
  if (!Takes(level)) return;
  inner_->Write(level, std::make_shared<ContextualMessage>(context_, message));
}

// The child writes to `inner_` directly and nests the contexts instead, so deeper children add no
// further writer to pass through and do not keep this one alive.
std::shared_ptr<Writer> ContextualWriter::CreateChild(const std::shared_ptr<const Message>& context) {
  return std::make_shared<ContextualWriter>(inner_, std::make_shared<ContextualMessage>(context_, context));
}

void CommonEventWriter::Write(int level, const std::shared_ptr<const Message>& message) {
  if (!Takes(level)) return;
  const std::string text = PrintToString(*message);
  Common::Trace(ToTraceLevel(level), kArchiveTraceFacility, 0, text.c_str());
}

std::shared_ptr<Writer> CommonEventWriter::CreateChild(const std::shared_ptr<const Message>& context) {
  return std::make_shared<ContextualWriter>(shared_from_this(), context);
}

void TracingWriter::Write(int level, const std::shared_ptr<const Message>& message) {
  if (!Takes(level)) return;
  const std::string text = PrintToString(*message);
  // Passed as an argument, so a percent sign in the text is not read as a format.
  tracer_->Trace(ToTraceLevel(level), kArchiveTraceFacility, "%s", text.c_str());
}

std::shared_ptr<Writer> TracingWriter::CreateChild(const std::shared_ptr<const Message>& context) {
  return std::make_shared<ContextualWriter>(shared_from_this(), context);
}

// The message only points into `text`, so it is valid no longer than this call; a writer must not
// keep it.
void WriteText(Writer& writer, int level, const std::string& text) {
  writer.Write(level, std::make_shared<SimpleMessage<>>(text.c_str()));
}

}  // namespace ArchiveServer::Logging
