// The text of one log line, as every output writes it:
// "YYYY-MM-DD HH:MM:SS.mmm <thread id> [<level>] <message>\n" in local time,
// byte for byte what spdlog's pattern "%Y-%m-%d %H:%M:%S.%e %t [%l] %v"
// gives, at less cost: the date and time of a second are formatted once and
// reused for every line of that second. Like any spdlog formatter it is
// called under its sink's lock and is not itself safe for concurrent calls.
#pragma once

#include <memory>

#include <spdlog/formatter.h>

namespace Logging {

[[nodiscard]] std::unique_ptr<spdlog::formatter> MakeLineFormatter();

}  // namespace Logging
