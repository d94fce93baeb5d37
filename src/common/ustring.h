// UTF-16 text as the system keeps it: paths, user and archive names, messages.
#pragma once

#include <string>
#include <string_view>

namespace Common {

using UChar = char16_t;
using UString = std::u16string;
using UStringView = std::u16string_view;

}  // namespace Common
