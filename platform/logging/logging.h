// The logging library: named channels with levels that trace records pass
// through. A channel is tuned from a plain record (a console channel writes to
// stderr, a log scope to a rotating file), then linked (it becomes an output:
// every record at or above its level reaches it) or redirected (records whose
// module has the channel's name must pass the channel's level first).
//
// Records come through the tracer (Logging_GetTracer) from any thread; the
// library does its own locking. Set-up and tear-down run on one thread.
// Outputs are flushed at once for a warning or worse (with every line before
// it), otherwise about every second, and when the last handle is given back.
// Levels: 1 debug, 2 information, 3 warning, 4 error, 5 critical.
#pragma once

#include <cstddef>
#include <cstdint>

// Channel types.
inline constexpr std::uint32_t kLogChannelConsole = 2;
inline constexpr std::uint32_t kLogChannelLogScope = 7;

// A console channel's record (32 bytes); `size` tells the record's kind.
struct _log_console_channel_config {
  std::uint32_t size;  // 32
  std::uint32_t type;
  std::uint8_t enabled;
  std::uint32_t level;
  std::uint32_t flags;
  const char* name;
};
static_assert(sizeof(_log_console_channel_config) == 32);

// A log scope's record (72 bytes): a rotating file folder/fileName, with
// ".extension" added when the name does not end with it.
struct _log_logscope_config {
  _log_console_channel_config common;  // size 72
  const char* folder;
  const char* fileName;
  const char* extension;
  std::uint32_t sizeLimit;  // bytes before the file rotates
  std::uint32_t fileCount;  // rotated files kept
  std::uint32_t reserved;
  std::uint8_t last;
};
static_assert(sizeof(_log_logscope_config) == 72);

// One named argument of a record, as the tracer receives it: a type tag (7 a
// narrow text, 4 a UTF-16 text, 9 no value), a value and an extra word.
struct Logging_ArgumentValue {
  std::uint32_t tag;
  void* value;
  std::uint64_t extra;
};
struct Logging_Argument {
  const char* name;
  Logging_ArgumentValue* value;
};

// One field handed to the field formatter (32 bytes). Types: 0 signed, 1
// unsigned, 2 and 3 double, 4 UTF-16 text, 5 signed, 6 unsigned, 7 narrow
// text, 8 bool; texts are pointers in `value`.
struct Logging_Field {
  const char* name;
  std::uint32_t type;
  std::uint64_t value;
  std::uint64_t reserved;
};
static_assert(sizeof(Logging_Field) == 32);

// The formatters return their UTF-8 texts in Logging_Malloc blocks, which the
// library frees. `error` is the caller's own error object, passed through.
using Logging_ErrorFormatter = void (*)(const char* channel, std::int32_t level, const void* error, char** text,
                                        bool headOnly, std::uint16_t* facility, std::uint16_t* number);
using Logging_FieldFormatter = void (*)(const char16_t* message, const Logging_Field* fields, std::size_t count,
                                        char** text);

// The tracer: entries at byte offsets 16, 24 and 32, each taking the tracer
// first.
struct Logging_Tracer {
  void* reserved[2];
  void (*Trace)(Logging_Tracer* tracer, const char* module, std::int32_t level, std::uint16_t facility,
                std::uint16_t number, const char16_t* text);
  void (*TraceWithArguments)(Logging_Tracer* tracer, const char* module, std::int32_t level, std::uint16_t facility,
                             std::uint16_t number, const char16_t* text, const Logging_Argument* arguments,
                             std::size_t count);
  void (*TraceError)(Logging_Tracer* tracer, const char* module, std::int32_t level, const void* error);
};
static_assert(offsetof(Logging_Tracer, Trace) == 16 && offsetof(Logging_Tracer, TraceError) == 32);

void Logging_SetErrorFormatter(Logging_ErrorFormatter formatter);
void Logging_SetFieldFormatter(Logging_FieldFormatter formatter);
// A handle for Logging_Deinitialize, 0 on failure. The channels live until the
// last handle is given back.
std::uint32_t Logging_Initialize();
bool Logging_Deinitialize(std::uint32_t handle);
void* Logging_Malloc(std::size_t size);
// `record` is a console or log scope record; its texts are copied.
void Logging_TuneChannel(const char* name, const void* record);
void Logging_FreeChannelConfig(void* record);
void Logging_LinkChannel(const char* name, const void* reserved);
void Logging_RedirectChannel(const char* name, const void* reserved);
Logging_Tracer* Logging_GetTracer();
// As the tracer's Trace with `text` widened byte by byte (each byte is the
// code point U+0000 to U+00FF of its value), without the wide copy: the
// record of an 8-bit text goes straight into the line.
void Logging_TraceBytes(const char* module, std::int32_t level, std::uint16_t facility, std::uint16_t number,
                        const char* text, std::size_t length);
// Whether a record of `module` (none: null) and `level` would reach any
// output; a caller asks before it builds a record's text.
bool Logging_IsEnabled(const char* module, std::int32_t level);
// Writes every output's buffered lines to its file now.
void Logging_Flush();
