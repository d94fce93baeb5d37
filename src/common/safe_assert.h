// Safe assertions: a failed internal check is reported and, by default, the
// program goes on. The report is written to the log target (stderr unless
// VELTORA_SAFE_ASSERT_LOGFILE names "stdout" or a file), passed to the event
// handler (level 5, facility 0, number 27; the trace by default) and followed
// by a backtrace. VELTORA_SAFE_ASSERT chooses other reactions, as a hex number
// or as words: "break", "debug", "log", "event", "msgbox", "abort".
#pragma once

#include <cstdint>

namespace Common {

using SafeAssertEventHandler = void (*)(std::int32_t level, std::uint32_t facility, std::uint32_t number,
                                        const char* text);

// Reports "Assertion failed: <expression>, file <file>, line <line>". Returns 1,
// or 0 when the facility is off or a debugger break happened.
int SafeAssertFailed(const char* expression, const char* file, int line);
// Reports "<program>: <file>:<line>: [<function>: ]Assertion `<expression>' failed."
int SafeAssertFail(const char* expression, const char* file, unsigned line, const char* function);
// Reports "<program>: <file>:<line>: [<function>: ]Unexpected error: <strerror>."
int SafeAssertPerrorFail(int errorNumber, const char* file, unsigned line, const char* function);
// The reaction itself.
int SafeAssertReport(const char* expression, const char* file, int line, const char* text);

void SetSafeAssertEventHandler(SafeAssertEventHandler handler);

// True when a tracer (debugger) is attached to the process.
bool IsDebuggerAttached();

// Prints a backtrace of the calling thread, one formatted line per frame, to
// `handler`, which answers whether to continue. Returns the handler's last
// answer, or false when no frame was captured.
using BacktraceLineHandler = bool (*)(int frame, const char* line, void* data);
bool PrintBacktrace(int maxFrames, BacktraceLineHandler handler, void* data);

}  // namespace Common

// Checks `condition`; a failure is reported and the program goes on.
#define SAFE_ASSERT(condition) \
  ((condition) ? (void)0 : (void)::Common::SafeAssertFailed(#condition, __FILE__, __LINE__))
