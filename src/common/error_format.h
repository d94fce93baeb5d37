// Text forms of an error. All words come from the message catalog, so the
// text follows the loaded catalog's language. Numbers are written as "0x" and
// lowercase hex digits (codes, location ids, number fields) or in decimal
// (lines).
#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"

namespace Common {

inline constexpr std::int32_t kNoTraceLevel = 255;

// "0x<id>", then ", <file>:<line>" when there is a file, then ", <function>".
std::string FormatErrorLocation(const ErrorLocation& location);

// The text of the error's head record. `head` selects the first word ("Error"
// or "\n| error"); `traceLevel` (255 for none) and `channel` (none or empty
// for none) add their lines.
UString FormatErrorRecord(const Error& error, bool head, std::int32_t traceLevel, const char* channel);

// The whole chain: the head's text, then "\n|" and each reason's text, up to
// the first reason with code 0. The empty error gives "Success".
UString FormatError(const Error& error);
// The same with a trace-level line and a channel line in the head's block.
UString FormatError(const char* channel, std::int32_t traceLevel, const Error& error);

}  // namespace Common
