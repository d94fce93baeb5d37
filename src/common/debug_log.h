// The per-process debug log, switched on by the environment variable
// "<log name>_LOG" (GetDebugLogName). The value "syslog" sends it to the
// system log; any other value appends to
// "/usr/local/<brand name>/DebugLogs/<log name>.log" (folders 0750, file
// 0640). Opening writes one header line that marks the start of the run.
// Every failure leaves the process without a debug log, silently.
//
// The brand name is a resource string of the configuration layer, so that
// layer starts the log (StartDebugLog) once at start-up.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace Common {

// The log name: the program name cut at its first '.' to 8 characters (or,
// in a shared library, the library name after "lib", '_' and the program
// name, to 8), in upper case. Empty when the program path is unreadable.
std::string GetDebugLogName();

// A debug log target.
class DebugLogFile {
 public:
  virtual ~DebugLogFile() = default;
  // Writes the bytes; false on failure.
  virtual bool Write(const char* text, std::size_t length) = 0;
};

// Opens the log for `value` of the variable: the system log for "syslog",
// else the file "<name>.log" in "<baseFolder>/<brandName>/DebugLogs", and
// writes the header. None when `value` or (for a file) `brandName` is null, or
// anything fails.
std::unique_ptr<DebugLogFile> OpenDebugLog(const char* value, const std::string& name, const char* brandName,
                                           const std::string& baseFolder);

// Installs the process's debug log from the environment (once; later calls do
// nothing). `brandName` may be null.
void StartDebugLog(const char* brandName);
// Writes to the process's debug log, if there is one.
void WriteDebugLog(const char* text, std::size_t length);

}  // namespace Common
