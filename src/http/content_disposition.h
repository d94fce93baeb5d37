// Pieces of a "Content-Disposition" value whose file name comes from client
// data (RFC 6266 with RFC 8187 for names that are not plain ASCII). The
// download answers build their values from these, so that no name can carry
// a line break or break out of its quotes.
#pragma once

#include <string>
#include <string_view>

namespace Http {

// `name` without C0 control characters and DEL (CR and LF among them).
std::string WithoutControlCharacters(std::string_view name);
// `text` as the inside of a quoted-string: '"' and '\' escaped with '\'.
std::string EscapeQuoted(std::string_view text);
// The RFC 8187 ext-value of the UTF-8 `text`: "UTF-8''" and every byte that
// is no attr-char as "%XX" (upper-case hex).
std::string EncodeExtValue(std::string_view text);

}  // namespace Http
