#include "platform/logging/logging.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <spdlog/common.h>  // before periodic_worker.h, which needs its API macro
#include <spdlog/details/periodic_worker.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/logging/line_formatter.h"
#include "platform/thread_safety.h"

namespace {

struct Channel {
  std::uint32_t type = kLogChannelConsole;
  bool enabled = true;
  std::uint32_t level = 2;
  std::string folder;
  std::string fileName;
  std::string extension = "log";
  std::uint32_t sizeLimit = 1048576;
  std::uint32_t fileCount = 10;
  bool redirected = false;
  std::shared_ptr<spdlog::logger> output;  // set once linked
};

// Lines reach their files in batches: a warning or worse is flushed at once,
// with every line before it; the rest within this interval (and all when the
// last handle is given back).
constexpr std::chrono::seconds kFlushInterval{1};
constexpr auto kFlushedAtOnce = spdlog::level::warn;

// Records read the channels under the shared lock; set-up changes them under
// the exclusive one.
struct State {
  Platform::SharedMutex mutex;
  std::map<std::string, Channel, std::less<>> channels GUARDED_BY(mutex);
  std::vector<std::uint32_t> handles GUARDED_BY(mutex);
  std::uint32_t nextHandle GUARDED_BY(mutex) = 1;
  // Flushes the outputs every kFlushInterval while any is linked.
  std::unique_ptr<spdlog::details::periodic_worker> flusher GUARDED_BY(mutex);
  // The lowest level any output takes (INT_MAX with none): a record below it
  // is dropped before anything else is looked at.
  std::atomic<std::int32_t> lowest{INT_MAX};
};

State& GetState() {
  static State* state = new State;  // records may come during static destruction
  return *state;
}

std::atomic<Logging_ErrorFormatter> g_errorFormatter{nullptr};
std::atomic<Logging_FieldFormatter> g_fieldFormatter{nullptr};

// A line is built in one buffer, on the stack unless it is long.
using LineBuffer = fmt::basic_memory_buffer<char, 512>;

// Copies the ASCII run at the start of [p, end) to `out`, a block of
// kBlock units at a time (lines are mostly ASCII), and returns the first unit
// not copied; the rest of a run shorter than a block is left to the caller.
// `copyBlock(p, out)` stores the bytes of the kBlock units at `p` (out has
// room) and gives how many of them, from the first, are ASCII.
template <std::ptrdiff_t kBlock, class Unit, class CopyBlock>
const Unit* CopyAsciiBlocks(const Unit* p, const Unit* end, char*& out, CopyBlock copyBlock) {
  while (end - p >= kBlock) {
    const std::ptrdiff_t copied = copyBlock(p, out);
    p += copied;
    out += copied;
    if (copied < kBlock) break;
  }
  return p;
}

// CopyAsciiBlocks of eight UTF-16 units; `out` has room for three bytes per
// unit of [p, end).
const char16_t* CopyAsciiRun(const char16_t* p, const char16_t* end, char*& out) {
#if defined(__SSE2__)
  return CopyAsciiBlocks<8>(p, end, out, [](const char16_t* block, char* to) {
    const __m128i nonAscii = _mm_set1_epi16(static_cast<short>(0xFF80));
    const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block));
    // Two mask bits per ASCII unit; all eight bytes are stored, only the
    // ASCII ones counted.
    const int ascii = _mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(units, nonAscii), _mm_setzero_si128()));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(to), _mm_packus_epi16(units, units));
    return ascii == 0xFFFF ? 8 : __builtin_ctz(~ascii) / 2;
  });
#else
  (void)end;
  (void)out;
  return p;
#endif
}

// Writes code point `c` (at least U+0080) as UTF-8 at `out`; the end of what
// it wrote.
char* PutMultiByte(char* out, char32_t c) {
  if (c < 0x800) {
    *out++ = static_cast<char>(0xC0 | (c >> 6));
    *out++ = static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    *out++ = static_cast<char>(0xE0 | (c >> 12));
    *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (c & 0x3F));
  } else {
    *out++ = static_cast<char>(0xF0 | (c >> 18));
    *out++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

// Appends `text` as UTF-8; an unpaired surrogate becomes U+FFFD.
void AppendUtf8(LineBuffer& line, const char16_t* text) {
  if (!text) return;
  const std::size_t units = std::char_traits<char16_t>::length(text);
  const std::size_t start = line.size();
  line.resize(start + units * 3);  // a unit takes at most 3 bytes, a pair 4
  char* out = line.data() + start;
  const char16_t* const end = text + units;
  for (const char16_t* p = text; p != end;) {
    p = CopyAsciiRun(p, end, out);
    if (p == end) break;
    char32_t c = *p++;
    if (c < 0x80) {
      *out++ = static_cast<char>(c);
      continue;
    }
    if (c >= 0xD800 && c <= 0xDBFF && p != end && *p >= 0xDC00 && *p <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (*p++ - 0xDC00);
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    out = PutMultiByte(out, c);
  }
  line.resize(static_cast<std::size_t>(out - line.data()));
}

// CopyAsciiBlocks of sixteen bytes; `out` has room for two bytes per byte
// of [p, end).
const char* CopyAsciiRun(const char* p, const char* end, char*& out) {
#if defined(__SSE2__)
  return CopyAsciiBlocks<16>(p, end, out, [](const char* block, char* to) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block));
    // One mask bit per byte from 0x80; all sixteen are stored, only the
    // ASCII ones counted.
    const int high = _mm_movemask_epi8(bytes);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to), bytes);
    return high == 0 ? 16 : __builtin_ctz(static_cast<unsigned>(high));
  });
#else
  (void)end;
  (void)out;
  return p;
#endif
}

// Appends the bytes [text, text + length) as the code points of their values,
// in UTF-8: an ASCII run as it is, a byte from 0x80 in two bytes.
void AppendBytesAsUtf8(LineBuffer& line, const char* text, std::size_t length) {
  const std::size_t start = line.size();
  line.resize(start + length * 2);  // a byte takes at most 2 bytes
  char* out = line.data() + start;
  const char* const end = text + length;
  for (const char* p = text; p != end; ++p) {
    p = CopyAsciiRun(p, end, out);
    if (p == end) break;
    const auto byte = static_cast<unsigned char>(*p);
    if (byte < 0x80) {
      *out++ = static_cast<char>(byte);
    } else {
      out = PutMultiByte(out, byte);
    }
  }
  line.resize(static_cast<std::size_t>(out - line.data()));
}

spdlog::level::level_enum SpdLevel(std::int32_t level) {
  switch (level) {
    case 1: return spdlog::level::debug;
    case 2: return spdlog::level::info;
    case 3: return spdlog::level::warn;
    case 4: return spdlog::level::err;
    default: return level > 4 ? spdlog::level::critical : spdlog::level::trace;
  }
}

// Log files may name users and archives: they are kept from other users of the
// machine (folder rwxr-x---, files rw-r-----).
constexpr mode_t kLogFolderMode = 0750;
constexpr mode_t kLogFileMode = 0640;

// Creates the missing folders of `folder`; the log's own folder (the last)
// gets kLogFolderMode. Existing folders are left as they are.
void MakeLogFolder(const std::string& folder) {
  for (std::size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
    const bool last = slash == std::string::npos || slash + 1 == folder.size();
    ::mkdir(folder.substr(0, slash).c_str(), last ? kLogFolderMode : 0755);
    if (last) return;
  }
}

// The stdio buffer of a log file: lines reach the file in writes of this
// size, or sooner at a flush (a warning, the periodic flush, the close).
constexpr std::size_t kLogFileBuffer = 64 << 10;

// Every file the sink opens (the first and each one after a rotation) is
// created with kLogFileMode (a file kept from an earlier run is narrowed too)
// and written through a buffer of kLogFileBuffer, which lives until the file
// is closed. The sink calls the handlers under its own lock.
spdlog::file_event_handlers LogFileHandlers() {
  spdlog::file_event_handlers handlers;
  handlers.before_open = [](const spdlog::filename_t& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, kLogFileMode);
    if (fd >= 0) ::close(fd);
  };
  auto buffer = std::make_shared<std::unique_ptr<char[]>>();  // the open file's
  handlers.after_open = [buffer](const spdlog::filename_t&, std::FILE* stream) {
    ::fchmod(::fileno(stream), kLogFileMode);
    auto fresh = std::make_unique<char[]>(kLogFileBuffer);
    if (std::setvbuf(stream, fresh.get(), _IOFBF, kLogFileBuffer) == 0) *buffer = std::move(fresh);
  };
  handlers.after_close = [buffer](const spdlog::filename_t&) { buffer->reset(); };
  return handlers;
}

// Makes the output of a linked channel; none when its file cannot be opened.
std::shared_ptr<spdlog::logger> MakeOutput(const std::string& name, const Channel& channel) {
  spdlog::sink_ptr sink;
  try {
    if (channel.type == kLogChannelLogScope) {
      std::string path = channel.folder;
      if (!path.empty() && path.back() != '/') path += '/';
      path += channel.fileName;
      const std::string suffix = "." + channel.extension;
      if (!channel.extension.empty() &&
          (path.size() < suffix.size() || path.compare(path.size() - suffix.size(), suffix.size(), suffix) != 0)) {
        path += suffix;
      }
      if (!channel.folder.empty()) MakeLogFolder(channel.folder);
      sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
          path, channel.sizeLimit ? channel.sizeLimit : 1048576, channel.fileCount, false, LogFileHandlers());
    } else {
      sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    }
  } catch (const spdlog::spdlog_ex& e) {
    std::fprintf(stderr, "logging: channel \"%s\" cannot be opened: %s\n", name.c_str(), e.what());
    return nullptr;
  }
  auto logger = std::make_shared<spdlog::logger>(name, std::move(sink));
  logger->set_level(spdlog::level::trace);
  logger->set_formatter(Logging::MakeLineFormatter());
  logger->flush_on(kFlushedAtOnce);
  return logger;
}

void FlushOutputs(State& state) REQUIRES_SHARED(state.mutex) {
  for (auto& [name, channel] : state.channels) {
    if (channel.output) channel.output->flush();
  }
}

// After the channels changed: the lowest level an output takes, and the
// periodic flush started once there is an output.
void NoteOutputs(State& state) REQUIRES(state.mutex) {
  std::int32_t lowest = INT_MAX;
  for (const auto& [name, channel] : state.channels) {
    if (channel.output && channel.enabled) lowest = std::min(lowest, static_cast<std::int32_t>(channel.level));
  }
  state.lowest.store(lowest, std::memory_order_relaxed);
  if (lowest != INT_MAX && !state.flusher) {
    state.flusher = std::make_unique<spdlog::details::periodic_worker>(
        [&state] {
          Platform::ReaderLock lock(state.mutex);
          FlushOutputs(state);
        },
        kFlushInterval);
  }
}

// Calls `write(channelName, logger)` for every output the record reaches.
template <typename Write>
void Dispatch(const char* module, std::int32_t level, Write&& write) {
  State& state = GetState();
  if (level < state.lowest.load(std::memory_order_relaxed)) return;
  Platform::ReaderLock lock(state.mutex);
  if (module) {
    auto it = state.channels.find(std::string_view(module));
    if (it != state.channels.end() && it->second.redirected &&
        (!it->second.enabled || level < static_cast<std::int32_t>(it->second.level))) {
      return;
    }
  }
  for (auto& [name, channel] : state.channels) {
    if (channel.output && channel.enabled && level >= static_cast<std::int32_t>(channel.level)) {
      write(name, *channel.output);
    }
  }
}

// Four upper-case hexadecimal digits.
void AppendHex4(LineBuffer& line, std::uint16_t value) {
  constexpr char kDigits[] = "0123456789ABCDEF";
  for (int shift = 12; shift >= 0; shift -= 4) line.push_back(kDigits[(value >> shift) & 0xF]);
}

// "<module> FFFF:NNNN " (no module: no name and no blank).
void AppendPrefix(LineBuffer& line, const char* module, std::uint16_t facility, std::uint16_t number) {
  if (module) {
    line.append(std::string_view(module));
    line.push_back(' ');
  }
  AppendHex4(line, facility);
  line.push_back(':');
  AppendHex4(line, number);
  line.push_back(' ');
}

void Write(spdlog::logger& logger, std::int32_t level, const LineBuffer& line) {
  logger.log(SpdLevel(level), spdlog::string_view_t(line.data(), line.size()));
}

// Writes the line of a record to every output it reaches, made once (by
// `appendText` after the prefix) for the first of them.
template <typename AppendText>
void TraceLine(const char* module, std::int32_t level, std::uint16_t facility, std::uint16_t number,
               AppendText&& appendText) {
  LineBuffer line;
  Dispatch(module, level, [&](const std::string&, spdlog::logger& logger) {
    if (line.size() == 0) {
      AppendPrefix(line, module, facility, number);
      appendText(line);
    }
    Write(logger, level, line);
  });
}

void TraceEntry(Logging_Tracer*, const char* module, std::int32_t level, std::uint16_t facility, std::uint16_t number,
                const char16_t* text) {
  TraceLine(module, level, facility, number, [text](LineBuffer& line) { AppendUtf8(line, text); });
}

// The field formatter's text of a record with arguments (a Logging_Malloc
// block), or null without a formatter or a text from it.
char* FormatFields(const char16_t* text, const Logging_Argument* arguments, std::size_t count) {
  Logging_FieldFormatter formatter = g_fieldFormatter.load();
  if (!formatter) return nullptr;
  std::vector<Logging_Field> fields;
  for (std::size_t i = 0; arguments && i < count; ++i) {
    const Logging_ArgumentValue* value = arguments[i].value;
    Logging_Field field{arguments[i].name ? arguments[i].name : "", 9, 0, 0};
    if (value) {
      // Texts of tags 10 and 11 are narrow like tag 7.
      field.type = value->tag == 10 || value->tag == 11 ? 7 : value->tag;
      field.value = reinterpret_cast<std::uintptr_t>(value->value);
    }
    fields.push_back(field);
  }
  char* formatted = nullptr;
  formatter(text, fields.data(), fields.size(), &formatted);
  return formatted;
}

void TraceWithArgumentsEntry(Logging_Tracer*, const char* module, std::int32_t level, std::uint16_t facility,
                             std::uint16_t number, const char16_t* text, const Logging_Argument* arguments,
                             std::size_t count) {
  TraceLine(module, level, facility, number, [&](LineBuffer& line) {
    if (char* formatted = FormatFields(text, arguments, count)) {
      line.append(std::string_view(formatted));
      std::free(formatted);
    } else {
      AppendUtf8(line, text);
    }
  });
}

void TraceErrorEntry(Logging_Tracer*, const char* module, std::int32_t level, const void* error) {
  Dispatch(module, level, [&](const std::string& channel, spdlog::logger& logger) {
    std::uint16_t facility = 0, number = 0;
    char* formatted = nullptr;
    if (Logging_ErrorFormatter formatter = g_errorFormatter.load()) {
      formatter(channel.c_str(), level, error, &formatted, false, &facility, &number);
    }
    LineBuffer line;
    AppendPrefix(line, module, facility, number);
    line.append(std::string_view(formatted ? formatted : "(an error)"));
    std::free(formatted);
    Write(logger, level, line);
  });
}

Logging_Tracer g_tracer = {{nullptr, nullptr}, TraceEntry, TraceWithArgumentsEntry, TraceErrorEntry};

}  // namespace

void Logging_SetErrorFormatter(Logging_ErrorFormatter formatter) { g_errorFormatter.store(formatter); }
void Logging_SetFieldFormatter(Logging_FieldFormatter formatter) { g_fieldFormatter.store(formatter); }

std::uint32_t Logging_Initialize() {
  State& state = GetState();
  Platform::WriterLock lock(state.mutex);
  const std::uint32_t handle = state.nextHandle++;
  if (handle == 0) return 0;
  state.handles.push_back(handle);
  return handle;
}

bool Logging_Deinitialize(std::uint32_t handle) {
  State& state = GetState();
  std::unique_ptr<spdlog::details::periodic_worker> flusher;
  {
    Platform::WriterLock lock(state.mutex);
    auto it = std::find(state.handles.begin(), state.handles.end(), handle);
    if (handle == 0 || it == state.handles.end()) return false;
    state.handles.erase(it);
    if (!state.handles.empty()) return true;
    FlushOutputs(state);
    state.channels.clear();
    NoteOutputs(state);
    flusher = std::move(state.flusher);
  }
  // Stopped outside the lock, which its last flush may be waiting for.
  flusher.reset();
  return true;
}

void Logging_Flush() {
  State& state = GetState();
  Platform::ReaderLock lock(state.mutex);
  FlushOutputs(state);
}

bool Logging_IsEnabled(const char* module, std::int32_t level) {
  bool taken = false;
  Dispatch(module, level, [&](const std::string&, spdlog::logger&) { taken = true; });
  return taken;
}

void* Logging_Malloc(std::size_t size) { return std::malloc(size); }

void Logging_FreeChannelConfig(void* record) { std::free(record); }

void Logging_TuneChannel(const char* name, const void* record) {
  if (!name || !record) return;
  const auto* common = static_cast<const _log_console_channel_config*>(record);
  if (common->size < sizeof(_log_console_channel_config)) return;
  State& state = GetState();
  Platform::WriterLock lock(state.mutex);
  Channel& channel = state.channels[name];
  channel.type = common->type;
  channel.enabled = common->enabled != 0;
  channel.level = common->level;
  if (common->size >= sizeof(_log_logscope_config)) {
    const auto* scope = static_cast<const _log_logscope_config*>(record);
    channel.folder = scope->folder ? scope->folder : "";
    channel.fileName = scope->fileName ? scope->fileName : "";
    channel.extension = scope->extension ? scope->extension : "";
    channel.sizeLimit = scope->sizeLimit;
    channel.fileCount = scope->fileCount;
  }
  if (channel.output) channel.output = MakeOutput(name, channel);
  NoteOutputs(state);
}

void Logging_LinkChannel(const char* name, const void*) {
  if (!name) return;
  State& state = GetState();
  Platform::WriterLock lock(state.mutex);
  Channel& channel = state.channels[name];
  if (!channel.output) channel.output = MakeOutput(name, channel);
  NoteOutputs(state);
}

void Logging_RedirectChannel(const char* name, const void*) {
  if (!name) return;
  State& state = GetState();
  Platform::WriterLock lock(state.mutex);
  state.channels[name].redirected = true;
}

Logging_Tracer* Logging_GetTracer() { return &g_tracer; }

void Logging_TraceBytes(const char* module, std::int32_t level, std::uint16_t facility, std::uint16_t number,
                        const char* text, std::size_t length) {
  TraceLine(module, level, facility, number,
            [text, length](LineBuffer& line) { AppendBytesAsUtf8(line, text ? text : "", text ? length : 0); });
}
