// Reading the process environment as UTF-16 text.
#pragma once

#include "common/ustring.h"

namespace Common {

// The variable's value decoded from UTF-8; the empty string when the variable
// is unset or its value is not valid UTF-8.
UString GetEnvironmentVariable(const UString& name);

}  // namespace Common
