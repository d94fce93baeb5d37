// The POSIX error builder of the file library.
#pragma once

#include <cstdint>

#include "common/error.h"

// Turns errno of the system call that just failed into a file-library error:
// errno selects a code of its own where it has one (ENOENT 0x40011, EEXIST
// 0x40013, EACCES 0x40014, ENOSPC 0x40004, ...), otherwise the requested code
// and text are used; a requested 0x40017 survives EPERM, EACCES and ETXTBSY.
// The 8-bit paths become the field "path" (path1 alone) or "path1" and
// "path2"; the errno value is the reason. Call it right after the failing call.
Common::Error MakeFileError(std::uint32_t code, const Common::UChar* text, const char* path1, const char* path2,
                            Common::ErrorLocation location);
// The same with the catalog text of `code`.
Common::Error MakeFileError(std::uint32_t code, const char* path1, const char* path2, Common::ErrorLocation location);

// A file-library error with its catalog text and the field "path" (none when
// `path` is null), without a reason.
Common::Error MakePathError(std::uint32_t code, const char* path, Common::ErrorLocation location);
