// The program's own file, found once and kept for the process.
#pragma once

#include <string>

#include "common/ustring.h"

// The absolute, normalised path of the program file; empty when it cannot be
// found.
const char* GetModulePath();
// GetModulePath with each byte widened to one UTF-16 unit.
Common::UString GetModulePathW();
// Appends a '/'-separated path to `base`, resolving "." and ".." on the text;
// an absolute path replaces the base.
void AppendNormalizedPath(std::string& base, const char* path);
