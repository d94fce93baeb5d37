/*
 * Passes the common trace's records on to the logging library. The first Bind made adds itself as
 * a trace logic and removes itself when destroyed; in between, its methods forward each record
 * either to the tracer, fetched anew for every call, or straight to a library function. Argument
 * records cross without conversion, which rests on the layout checks below.
 */
#include "http/logging_bind.h"

#include <atomic>

#include "common/safe_assert.h"
#include "platform/logging/logging.h"

namespace Logging {
namespace {

// The common trace's argument records are handed to the library as they are.
static_assert(sizeof(Common::TraceArgument) == sizeof(Logging_ArgumentValue));
static_assert(offsetof(Common::TraceArgument, tag) == offsetof(Logging_ArgumentValue, tag));
static_assert(offsetof(Common::TraceArgument, value) == offsetof(Logging_ArgumentValue, value));
static_assert(offsetof(Common::TraceArgument, extra) == offsetof(Logging_ArgumentValue, extra));
// Sizes matter as much as offsets: arguments travel as an array, so a different size would
// misplace every record after the first.
static_assert(sizeof(Common::NamedTraceArgument) == sizeof(Logging_Argument));
static_assert(offsetof(Common::NamedTraceArgument, argument) == offsetof(Logging_Argument, value));

// Counts constructions and is never lowered, so destroying the registered Bind does not let a
// later one register.
std::atomic<std::uint64_t> g_bindsMade{0};

}  // namespace

Bind::Bind() {
  // fetch_add returns the count before the addition; of several threads constructing at once,
  // exactly one sees 0.
  if (g_bindsMade.fetch_add(1) == 0) {
    Common::AddTraceLogic(this);
    registered_ = true;
  }
}

Bind::~Bind() {
  if (registered_) Common::RemoveTraceLogic(this);
}

void Bind::Trace(const char* module, std::int32_t level, std::uint32_t facility, std::uint32_t number,
                 const Common::UChar* text) {
  Logging_Tracer* tracer = Logging_GetTracer();
  // The library takes 16-bit facilities and numbers, so only the low 16 bits of each pass.
  tracer->Trace(tracer, module, level, static_cast<std::uint16_t>(facility), static_cast<std::uint16_t>(number), text);
}

void Bind::TraceWithArguments(const char* module, std::int32_t level, std::uint32_t facility, std::uint32_t number,
                              const Common::UChar* text, const Common::NamedTraceArgument* arguments,
                              std::size_t count) {
  Logging_Tracer* tracer = Logging_GetTracer();
  tracer->TraceWithArguments(tracer, module, level, static_cast<std::uint16_t>(facility),
                             static_cast<std::uint16_t>(number), text,
                             reinterpret_cast<const Logging_Argument*>(arguments), count);
}

void Bind::TraceError(const char* module, std::int32_t level, const Common::Error& error) {
  Logging_Tracer* tracer = Logging_GetTracer();
  tracer->TraceError(tracer, module, level, &error);
}

void Bind::TraceBytes(const char* module, std::int32_t level, std::uint32_t facility, std::uint32_t number,
                      const char* text, std::size_t length) {
  Logging_TraceBytes(module, level, static_cast<std::uint16_t>(facility), static_cast<std::uint16_t>(number), text,
                     length);
}

bool Bind::Takes(const char* module, std::int32_t level) const { return Logging_IsEnabled(module, level); }

Initialize::~Initialize() {
  // Handle 0 means none was set, and nothing is given back.
  if (handle_ != 0) {
    const bool f = Logging_Deinitialize(handle_);
    SAFE_ASSERT(f);
  }
}

}  // namespace Logging
