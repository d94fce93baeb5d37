// How secrets (session ids, cookie values, archive access tokens) appear in
// log lines and traces: never whole. Every log line and trace that shows one
// goes through MaskSecret, so that a log file never holds a usable credential.
#pragma once

#include <string>

namespace Common {

// Its first four characters followed by "***" ("7C4A***"), or only "***"
// when it is shorter than twelve characters; empty stays empty.
std::string MaskSecret(const std::string& secret);

}  // namespace Common
