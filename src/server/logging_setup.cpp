/*
 * Sets up the logging library for both run modes and turns program errors and log fields into text
 * for it. Both entry points go through InitializeCommon, which installs the callbacks, initializes
 * the library and sets up the console and http channels; server mode then adds the file channel.
 * Each channel is described by a configuration object that is turned into a library record,
 * applied and freed. The formatters hand their text back in library-allocated blocks, which the
 * receiver has to free.
 */
#include "server/logging_setup.h"

#include <cstring>

#include "common/error.h"
#include "common/error_format.h"
#include "common/message_catalog.h"
#include "common/safe_assert.h"
#include "common/utf8.h"
#include "common/value_text.h"
#include "file/file_utils.h"
#include "platform/logging/logging.h"
#include "server/channel_config.h"

namespace Http::Server {
namespace {

constexpr unsigned kDataFolderId = 4;
// 100u << 20 is 104857600.
constexpr std::uint32_t kLogFileSizeLimit = 100u << 20;
constexpr std::uint32_t kLogFileCount = 100;

// Hands a UTF-16 text to the library as a zero-terminated UTF-8 block.
char* ToLibraryText(const Common::UString& text) {
  // The block is one byte longer than the text to hold the closing zero. The result is null when
  // the allocation fails.
  std::string utf8;
  Common::TryConvertToUtf8(utf8, text.c_str(), static_cast<std::ptrdiff_t>(text.size()));
  auto* block = static_cast<char*>(Logging_Malloc(utf8.size() + 1));
  if (block) std::memcpy(block, utf8.c_str(), utf8.size() + 1);
  return block;
}

// The record points at strings inside the configuration, so the configuration must outlive this
// call's use of it. When no record can be made, the channel is left as it was.
void TuneChannel(const char* name, const Logging::ChannelConfig& config) {
  if (void* record = config.ToChannelStruct()) {
    Logging_TuneChannel(name, record);
    Logging_FreeChannelConfig(record);
  }
}

// Steps shared by both modes: callbacks, binding, the library handle, the
// assertion events, then the console and http channels.
std::unique_ptr<Logging::Initialize> InitializeCommon(std::int32_t consoleLevel, std::int32_t httpLevel) {
  Logging_SetErrorFormatter(FormatLogError);
  Logging_SetFieldFormatter(FormatLogFields);
  auto logging = std::make_unique<Logging::Initialize>();
  const std::uint32_t Cookie = Logging_Initialize();
  SAFE_ASSERT(Cookie);
  logging->SetHandle(Cookie);
  // Installed after the library is initialized, because ForwardAssertEvent asks the library for
  // its tracer.
  Common::SetSafeAssertEventHandler(ForwardAssertEvent);
  SetUpConsoleChannel(consoleLevel);
  SetUpHttpChannel(httpLevel);
  return logging;
}

}  // namespace

void SetUpConsoleChannel(std::int32_t level) {
  Logging::ConsoleConfig config;
  config.level = static_cast<std::uint32_t>(level);
  TuneChannel("console", config);
  Logging_LinkChannel("console", nullptr);
}

void SetUpHttpChannel(std::int32_t level) {
  Logging::ConsoleConfig config;
  config.level = static_cast<std::uint32_t>(level);
  TuneChannel("http", config);
  // The http channel shares the console's configuration type but is redirected, not linked like
  // the other channels.
  Logging_RedirectChannel("http", nullptr);
}

Common::UString GetLogFolder() {
  return QueryFileFullPathByID(kDataFolderId, Common::GetMessageText(Common::Msg::ServerFolderName));
}

std::unique_ptr<Logging::Initialize> InitializeServerLogging(const std::string& logFileName,
                                                             const std::string& serverName,
                                                             std::int32_t serverTraceLevel,
                                                             std::int32_t consoleTraceLevel) {
  // InitializeCommon takes the console level first, so the two levels change places here; both are
  // plain integers, and the compiler would not notice a mix-up.
  auto logging = InitializeCommon(consoleTraceLevel, serverTraceLevel);

  const Common::UString folder = GetLogFolder();
  // The folder has to exist before the file channel is linked. If creating it throws, the console
  // and http channels are already set up, but no file channel is.
  CreateDirectory(folder, &kLogFolderRights);

  Logging::LogScopeConfig config;
  config.level = static_cast<std::uint32_t>(serverTraceLevel);
  config.name = serverName;
  config.folder = Common::ConvertToUtf8(folder);
  config.fileName = logFileName;
  config.sizeLimit = kLogFileSizeLimit;
  config.fileCount = kLogFileCount;
  TuneChannel("file", config);
  Logging_LinkChannel("file", nullptr);
  return logging;
}

std::unique_ptr<Logging::Initialize> InitializeExecLogging(std::int32_t level) {
  return InitializeCommon(level, level);
}

// Each output is optional and filled on its own; a null error leaves them all untouched.
void FormatLogError(const char* channel, std::int32_t level, const void* error, char** text, bool headOnly,
                    std::uint16_t* facility, std::uint16_t* number) {
  if (!error) return;
  const auto& value = *static_cast<const Common::Error*>(error);
  if (text) {
    // The empty error reads as the plain success word.
    *text = ToLibraryText(headOnly            ? value.Describe()
                          : value.IsFailure() ? Common::FormatError(channel, level, value)
                                              : Common::FormatError(value));
  }
  // Facility and number are narrowed to 16 bits each: code 0x2A20002 gives facility 0x2A2 and
  // number 2.
  if (facility) *facility = static_cast<std::uint16_t>(value.GetFacility());
  if (number) *number = static_cast<std::uint16_t>(value.GetNumber());
}

// Builds the message, then "; " and the fields as name="value" pairs, for example m; a="-3",
// b="1". A null message counts as empty, and without fields no "; " is added.
void FormatLogFields(const char16_t* message, const Logging_Field* fields, std::size_t count, char** text) {
  if (!text) return;
  Common::UString line = message ? message : u"";
  if (fields && count != 0) {
    line += u"; ";
    for (std::size_t i = 0; i < count; ++i) {
      const Logging_Field& field = fields[i];
      if (i != 0) line += u", ";
      line += Common::AsciiToWide(field.name);
      line += u"=\"";
      // The type tells how to read the 64-bit value: as a signed or unsigned number, the bits of a
      // double, a pointer to text or a truth value.
      switch (field.type) {
        case 0:
        case 5: line += Common::IntegerToWide(static_cast<std::int64_t>(field.value)); break;
        case 1:
        case 6: line += Common::UnsignedToWide(field.value); break;
        case 2:
        case 3: {
          double number;
          static_assert(sizeof number == sizeof field.value);
          // The value holds the double's bit pattern, so it is copied byte for byte; a numeric
          // cast would turn the pattern itself into a number.
          std::memcpy(&number, &field.value, sizeof number);
          line += Common::DoubleToWide(number);
          break;
        }
        case 4:
          if (field.value) line += reinterpret_cast<const Common::UChar*>(field.value);
          break;
        case 7: line += Common::AsciiToWide(reinterpret_cast<const char*>(field.value)); break;
        case 8: line += Common::BoolToWide(field.value != 0); break;
        // An unknown type still gets its name and empty quotes, as in x="".
        default: break;
      }
      line += u"\"";
    }
  }
  *text = ToLibraryText(line);
}

// Passes an assertion to the library's tracer, keeping only the low 16 bits of facility and
// number. The widened text lives in a local, so its pointer is good only during the Trace call.
void ForwardAssertEvent(std::int32_t level, std::uint32_t facility, std::uint32_t number, const char* text) {
  const Common::UString wide = Common::AsciiToWide(text);
  Logging_Tracer* tracer = Logging_GetTracer();
  tracer->Trace(tracer, nullptr, level, static_cast<std::uint16_t>(facility), static_cast<std::uint16_t>(number),
                wide.c_str());
}

}  // namespace Http::Server
