// Logging set-up of the run modes: binds the common trace to the logging
// library, installs the library's formatter callbacks and configures the
// channels: "console" (stderr) and "http" in both modes, and in server mode
// "file", the rotating "lumvarin.log" in the program's log folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/ustring.h"
#include "http/logging_bind.h"

struct Logging_Field;

namespace Http::Server {

// The server mode's logging. Throws the folder-creation error when the log
// folder cannot be made.
std::unique_ptr<Logging::Initialize> InitializeServerLogging(const std::string& logFileName,
                                                             const std::string& serverName,
                                                             std::int32_t serverTraceLevel,
                                                             std::int32_t consoleTraceLevel);
// The exec-handler mode's logging: console and http channels at `level`, no
// file.
std::unique_ptr<Logging::Initialize> InitializeExecLogging(std::int32_t level);

void SetUpConsoleChannel(std::int32_t level);
void SetUpHttpChannel(std::int32_t level);

// The folder the log file is written to.
Common::UString GetLogFolder();

// The library's callbacks. Texts are returned in Logging_Malloc blocks.
void FormatLogError(const char* channel, std::int32_t level, const void* error, char** text, bool headOnly,
                    std::uint16_t* facility, std::uint16_t* number);
void FormatLogFields(const char16_t* message, const Logging_Field* fields, std::size_t count, char** text);
void ForwardAssertEvent(std::int32_t level, std::uint32_t facility, std::uint32_t number, const char* text);

}  // namespace Http::Server
