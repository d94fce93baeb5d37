/*
 * Turns failed assertions into text and reacts as an environment variable configures: log, event
 * handler, backtrace, debugger trap or abort. The SafeAssertFail variants format a message and
 * pass it to SafeAssertReport, which sends it and then each backtrace line through React. The
 * configuration is read once, on the first report, and stays allocated so that exit hooks can
 * still report. Unless abort or a trap is chosen, the caller simply gets a return value and goes
 * on.
 */
#include "common/safe_assert.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "common/module_path.h"
#include "common/safe_close.h"
#include "common/trace.h"

namespace Common {
namespace {

enum : unsigned {
  kBreak = 0x01,
  kDebug = 0x02,
  kLog = 0x04,
  kEvent = 0x08,
  kMsgBox = 0x10,
  kAbort = 0x20,
  kBacktrace = 0x40,
  // All bits set, so a flag OR-ed in later cannot change it: once chosen, reporting stays off.
  kOff = ~0u,
};

void TraceEvent(std::int32_t level, std::uint32_t facility, std::uint32_t number, const char* text) {
  Trace(level, facility, number, text);
}

std::atomic<SafeAssertEventHandler> g_eventHandler{TraceEvent};

struct Configuration {
  unsigned flags = kBacktrace | kEvent | kLog | kDebug;
  std::FILE* target = stderr;
  std::FILE* file = nullptr;  // opened by us, closed at exit
};

Configuration* g_config = nullptr;

void CloseLogFile() {
  if (g_config && g_config->file) {
    SafeFclose(g_config->file);
    g_config->file = nullptr;
    // Reports made by later exit hooks find no target, and React then skips the log instead of
    // writing to a closed file.
    g_config->target = nullptr;
  }
}

void ChooseLogTarget(Configuration& config) {
  const char* name = std::getenv("VELTORA_SAFE_ASSERT_LOGFILE");
  if (!name || std::strcmp(name, "stderr") == 0) {
    config.target = stderr;
  } else if (std::strcmp(name, "stdout") == 0) {
    // A file is opened only once, even if the word "log" appears twice, and a failed open falls
    // back to stderr.
    config.target = stdout;
  } else if (!config.file) {
    config.file = std::fopen(name, "a");
    config.target = config.file ? config.file : stderr;
  }
}

Configuration& Config() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto* config = new Configuration;  // kept for the process; reports may come from exit hooks
    const char* value = std::getenv("VELTORA_SAFE_ASSERT");
    // An unset or empty variable keeps the defaults: log to stderr, event and backtrace.
    if (value && *value) {
      const char* hex = value;
      if (std::strstr(value, "0x") || std::strstr(value, "0X")) hex = value + 2;
      char* end = nullptr;
      const long number = std::strtol(hex, &end, 16);
      // The whole value must be a non-zero hexadecimal number to count as a flag mask: "0x24"
      // gives kAbort and kLog. Anything else is read as words, so "0x0" becomes an unknown word
      // and turns reporting off.
      if (number != 0 && end && *end == 0 && end != hex) {
        config->flags = static_cast<unsigned>(number);
        if (config->flags & kLog) ChooseLogTarget(*config);
      } else {
        config->flags = 0;
        // Only the first 127 characters are looked at. Words are split at single blanks, and the
        // empty ones that repeated blanks produce are skipped.
        std::string words(value, std::min<std::size_t>(std::strlen(value), 127));
        std::size_t pos = 0;
        while (pos < words.size()) {
          const std::size_t blank = words.find(' ', pos);
          const std::string word = words.substr(pos, blank == std::string::npos ? std::string::npos : blank - pos);
          pos = blank == std::string::npos ? words.size() : blank + 1;
          if (word.empty()) continue;
          if (word == "log") {
            ChooseLogTarget(*config);
            config->flags |= kLog;
          } else if (word == "break") {
            config->flags |= kBreak;
          } else if (word == "abort") {
            config->flags |= kAbort;
          } else if (word == "debug") {
            config->flags |= kDebug;
          } else if (word == "msgbox") {
            config->flags |= kMsgBox;
          } else if (word == "event") {
            config->flags |= kEvent;
          } else {
            config->flags = kOff;
          }
        }
      }
    }
    // Published before the exit hook is registered, because CloseLogFile reaches the file through
    // this pointer.
    g_config = config;
    if (config->file) std::atexit(CloseLogFile);
  });
  return *g_config;
}

void React(const Configuration& config, const char* text) {
  // kDebug: this platform has no local debug channel.
  if ((config.flags & kLog) && config.target) {
    std::fputs(text, config.target);
    std::fputc('\n', config.target);
    std::fflush(config.target);
  }
  if (config.flags & kEvent) {
    // Loaded once into a local, so a handler changed to null by another thread cannot slip in
    // between the test and the call. A null handler turns events off.
    if (SafeAssertEventHandler handler = g_eventHandler.load()) handler(5, 0, 27, text);
  }
}

bool ReactToBacktraceLine(int frame, const char* line, void* data) {
  // Frames 0 and 1 normally belong to the reporting code itself, so of the 10 frames requested at
  // most 8 are shown.
  if (frame >= 2) React(*static_cast<const Configuration*>(data), line);
  return true;
}

const char* ProgramName() {
  const char* path = GetModulePath();
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

}  // namespace

void SetSafeAssertEventHandler(SafeAssertEventHandler handler) { g_eventHandler.store(handler); }

// Answers 0 when reporting is off or a debugger was trapped into, otherwise 1. A null text skips
// the message but not the backtrace or the reactions after it.
int SafeAssertReport(const char* expression, const char* /*file*/, int /*line*/, const char* text) {
  const Configuration& config = Config();
  if (config.flags == kOff) return 0;
  if (text) React(config, text);
  if ((config.flags & kBacktrace) && (config.flags & (kDebug | kLog | kEvent))) {
    PrintBacktrace(10, ReactToBacktraceLine, const_cast<Configuration*>(&config));
  }
  // kMsgBox acts only when there is an expression, which SafeAssertPerrorFail does not pass;
  // kBreak needs none. Without a debugger neither raises SIGTRAP, and control goes on to the abort
  // test.
  if (((config.flags & kMsgBox) && expression) || (config.flags & kBreak)) {
    if (IsDebuggerAttached()) {
      std::raise(SIGTRAP);
      // Returning here means that kAbort has no effect once the debugger has been given the stop.
      return 0;
    }
  }
  if (config.flags & kAbort) std::abort();
  return 1;
}

int SafeAssertFailed(const char* expression, const char* file, int line) {
  char text[540];
  // Text beyond the buffer is cut off by snprintf; only a negative result, a formatting error,
  // drops the message.
  const int n = std::snprintf(text, sizeof text, "Assertion failed: %s, file %s, line %d", expression, file, line);
  return SafeAssertReport(expression, file, line, n < 0 ? nullptr : text);
}

int SafeAssertFail(const char* expression, const char* file, unsigned line, const char* function) {
  char text[4096];
  const int n = std::snprintf(text, sizeof text, "%s: %s:%u: %s%sAssertion `%s' failed.", ProgramName(), file, line,
                              function ? function : "", function ? ": " : "", expression);
  return SafeAssertReport(expression, file, static_cast<int>(line), n < 0 ? nullptr : text);
}

int SafeAssertPerrorFail(int errorNumber, const char* file, unsigned line, const char* function) {
  char text[4096];
  char message[256];
  // The GNU form returns the text to use, which may be a constant string and not the supplied
  // buffer, so the pointer is what counts.
  const char* reason = strerror_r(errorNumber, message, sizeof message);
  const int n = std::snprintf(text, sizeof text, "%s: %s:%u: %s%sUnexpected error: %s.", ProgramName(), file, line,
                              function ? function : "", function ? ": " : "", reason);
  return SafeAssertReport(nullptr, file, static_cast<int>(line), n < 0 ? nullptr : text);
}

bool IsDebuggerAttached() {
  const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[1025];
  // Reads at most 1024 bytes, leaving one for the terminator that strstr needs.
  const ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
  SafeClose(fd);
  if (n <= 0) return false;
  buffer[n] = 0;
  const char* tracer = std::strstr(buffer, "TracerPid:");
  if (!tracer) return false;
  // The kernel writes 0 here when no process is tracing this one. Failures above also answer
  // false.
  return std::strtol(tracer + std::strlen("TracerPid:"), nullptr, 10) != 0;
}

// Formats up to 64 frames and hands them to the handler until it returns false. The result is the
// handler's last answer, or false when no frames or symbols could be obtained.
bool PrintBacktrace(int maxFrames, BacktraceLineHandler handler, void* data) {
  if (maxFrames <= 0) return false;
  void* frames[64];
  const int count = ::backtrace(frames, std::min(maxFrames, 64));
  if (count <= 0) return false;
  char** symbols = ::backtrace_symbols(frames, count);
  if (!symbols) return false;
  bool answer = false;
  for (int i = 0; i < count; ++i) {
    const std::string line = symbols[i];
    const std::size_t open = line.rfind('(');
    const std::size_t plus = line.rfind('+');
    std::size_t close = std::string::npos;
    // Searches backwards for the last ")" that lies after the last "(" or "+". In "prog(main+0x1a)
    // [0x40]" these are at 4, 9 and 14, giving module "prog", name "main", offset "0x1a" and rest
    // " [0x40]".
    for (std::size_t p = line.rfind(')'); p != std::string::npos && p > 0; p = line.rfind(')', p - 1)) {
      if ((open != std::string::npos && p > open) || (plus != std::string::npos && p > plus)) {
        close = p;
        break;
      }
    }
    char text[4096];
    if (open != std::string::npos && close != std::string::npos && open < close) {
      const std::string module = line.substr(0, open);
      const bool hasOffset = plus != std::string::npos && plus > open && plus < close;
      const std::size_t nameEnd = hasOffset ? plus : close;
      const std::string name = line.substr(open + 1, nameEnd - open - 1);
      const std::string offset = hasOffset ? line.substr(plus + 1, close - plus - 1) : std::string();
      const std::string rest = line.substr(close + 1);
      int status = -1;
      std::size_t length = 2048;
      char* buffer = static_cast<char*>(std::malloc(length));
      char* demangled = buffer ? abi::__cxa_demangle(name.c_str(), buffer, &length, &status) : nullptr;
      // Names that cannot be demangled, such as plain C functions, are shown as they are.
      const char* shown = status == 0 && demangled ? demangled : name.c_str();
      std::snprintf(text, sizeof text, hasOffset ? "%-30s ( %-40s  + %-6s) %s" : "%-30s ( %-40s    %-6s) %s",
                    module.c_str(), shown, offset.c_str(), rest.c_str());
      // __cxa_demangle may reallocate the buffer it is given, so on success the returned pointer
      // is freed; on failure the original is still ours.
      std::free(status == 0 && demangled ? demangled : buffer);
    } else {
      std::snprintf(text, sizeof text, "%-40s", line.c_str());
    }
    answer = handler(i, text, data);
    if (!answer) break;
  }
  // backtrace_symbols returns one allocation holding the array and its strings, so a single free
  // is enough.
  std::free(symbols);
  return answer;
}

}  // namespace Common
