// What the process tells its caller at the end: the exit status and the lines
// on standard error. Standard output stays empty.
#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"

namespace Http::Server {

// The run modes' statuses besides 0 and a run error's code.
inline constexpr std::int32_t kStatusStartFailed = 125;
inline constexpr std::int32_t kStatusEngineFailed = -1;
// An error that reached main.
inline constexpr int kStatusError = 1;

// The exit status of a run mode's status: its low 8 bits, except that a
// failed run whose low 8 bits are 0 exits with 1, never with success.
int ToExitStatus(std::int32_t status);

// Writes one UTF-8 line to standard error and flushes it.
void WriteErrorLine(const std::string& text);
// Writes the whole text of the error (every reason) as one UTF-8 entry.
void WriteErrorLine(const Common::Error& error);

// Blocks the signals that only the service loop takes (SIGINT, SIGTERM, SIGHUP,
// SIGCHLD) on the calling thread, so every thread it starts inherits the
// block. Called by main before anything can start a thread.
void BlockServiceSignals();
// Restores the mask from before BlockServiceSignals on the calling thread.
void UnblockServiceSignals();

}  // namespace Http::Server
