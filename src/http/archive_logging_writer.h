// Logging writers of the archive layer and the session manager. A writer takes
// a level and a message object; a child writer puts its context before every
// message ("Context: message"). Messages print themselves, so their text is
// only built when it is written. The root of a writer tree is the common trace
// (CommonEventWriter) or a tracer (TracingWriter); both end in Common::Trace,
// and a message no trace output takes is never printed.
// Writers and messages are immutable and may be used from any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>

#include "http/archive_tracer.h"

namespace ArchiveServer::Logging {

class Message {
 public:
  virtual ~Message() = default;
  virtual void Print(std::ostream& stream) const = 0;
};

// A format (not owned) whose "{}" placeholders take the arguments in order;
// after the last argument's placeholder the rest of the format is written as
// it stands. Without arguments the format is written unchanged.
template <typename... Args>
class SimpleMessage final : public Message {
 public:
  explicit SimpleMessage(const char* format, Args... args) : format_(format), args_(std::move(args)...) {}

  void Print(std::ostream& stream) const override {
    if (!format_) {
      stream.setstate(std::ios::badbit);
      return;
    }
    if constexpr (sizeof...(Args) == 0) {
      stream << format_;
    } else {
      const char* rest = format_;
      std::apply([&](const Args&... args) { (PrintNext(stream, rest, args), ...); }, args_);
      stream << rest;
    }
  }

 private:
  // Writes the format up to the next "{}", then the argument; without a
  // placeholder left the argument is not written.
  template <typename T>
  static void PrintNext(std::ostream& stream, const char*& rest, const T& argument) {
    for (const char* p = rest; *p; ++p) {
      if (p[0] == '{' && p[1] == '}') {
        stream.write(rest, p - rest);
        stream << argument;
        rest = p + 2;
        return;
      }
    }
  }

  const char* format_;
  std::tuple<Args...> args_;
};

template <typename... Args>
std::shared_ptr<const Message> MakeMessage(const char* format, Args... args) {
  return std::make_shared<SimpleMessage<Args...>>(format, std::move(args)...);
}

// Prints the context, ": ", then the message.
class ContextualMessage final : public Message {
 public:
  ContextualMessage(std::shared_ptr<const Message> context, std::shared_ptr<const Message> message)
      : context_(std::move(context)), message_(std::move(message)) {}
  void Print(std::ostream& stream) const override;

 private:
  std::shared_ptr<const Message> context_;
  std::shared_ptr<const Message> message_;
};

class PlainWriter {
 public:
  virtual ~PlainWriter() = default;
};

// Levels: 0 debug, 1 information, 2 warning, 3 error, 4 critical error.
class Writer : public PlainWriter {
 public:
  virtual void Write(int level, const std::shared_ptr<const Message>& message) = 0;
  virtual std::shared_ptr<Writer> CreateChild(const std::shared_ptr<const Message>& context) = 0;
};

// The trace level of a writer level: 0-4 give 1-5, anything else 0.
Common::TraceLevel ToTraceLevel(int level);
// Whether a line of the writer level reaches any trace output (every writer
// tree ends in the common trace without a module); the writers print a
// message only then.
bool Takes(int level);

class ContextualWriter final : public Writer {
 public:
  ContextualWriter(std::shared_ptr<Writer> inner, std::shared_ptr<const Message> context)
      : inner_(std::move(inner)), context_(std::move(context)) {}
  void Write(int level, const std::shared_ptr<const Message>& message) override;
  std::shared_ptr<Writer> CreateChild(const std::shared_ptr<const Message>& context) override;

 private:
  std::shared_ptr<Writer> inner_;
  std::shared_ptr<const Message> context_;
};

// Writes to the common trace with facility 0x2A0. Made as a shared owner; a
// writer no shared owner holds raises std::bad_weak_ptr from CreateChild.
class CommonEventWriter final : public Writer, public std::enable_shared_from_this<CommonEventWriter> {
 public:
  CommonEventWriter() = default;
  void Write(int level, const std::shared_ptr<const Message>& message) override;
  std::shared_ptr<Writer> CreateChild(const std::shared_ptr<const Message>& context) override;
};

// Writes through a tracer ("%s" with the text), so lines carry its prefix.
class TracingWriter final : public Writer, public std::enable_shared_from_this<TracingWriter> {
 public:
  explicit TracingWriter(std::shared_ptr<Tracer> tracer) : tracer_(std::move(tracer)) {}
  void Write(int level, const std::shared_ptr<const Message>& message) override;
  std::shared_ptr<Writer> CreateChild(const std::shared_ptr<const Message>& context) override;

 private:
  std::shared_ptr<Tracer> tracer_;
};

// Writes a fixed text ("Created.", "Destroyed.", ...).
void WriteText(Writer& writer, int level, const std::string& text);

}  // namespace ArchiveServer::Logging
