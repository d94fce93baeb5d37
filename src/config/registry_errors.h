// Error codes of the registry emulation (facility 0xBE) and their errors.
#pragma once

#include <cstdint>

#include "common/error.h"
#include "common/ustring.h"

namespace Common::RegistryErrors {

inline constexpr std::uint32_t kKeyPathNotCreated = 0xBE0010;  // field "path"
inline constexpr std::uint32_t kNotSupported = 0xBE0060;
inline constexpr std::uint32_t kInitializerInvalid = 0xBE0061;
inline constexpr std::uint32_t kValueReadFailed = 0xBE0062;
inline constexpr std::uint32_t kValueTypeInvalid = 0xBE0063;
inline constexpr std::uint32_t kItemDeleted = 0xBE0064;
inline constexpr std::uint32_t kIteratorDeleted = 0xBE0065;
inline constexpr std::uint32_t kDirectoryNotCreated = 0xBE0066;
inline constexpr std::uint32_t kTagNotRemoved = 0xBE0068;
inline constexpr std::uint32_t kFileUnreadable = 0xBE0069;  // field "Key"; line and column of a parse error
inline constexpr std::uint32_t kFileNotWritten = 0xBE006A;  // field "Key"
inline constexpr std::uint32_t kReadOnly = 0xBE006B;
inline constexpr std::uint32_t kSubkeyPathInvalid = 0xBE0080;
inline constexpr std::uint32_t kSubkeyNotFound = 0xBE0081;  // field "Key"
inline constexpr std::uint32_t kValueNotFound = 0xBE0082;   // field "Value"
inline constexpr std::uint32_t kValueKindMismatch = 0xBE0083;

// The catalog text of a registry code.
const UChar* Text(std::uint32_t code);

// An error of the code with its catalog text.
Error Make(std::uint32_t code, ErrorLocation location);
// The same with the key path (field "Key") or the value name (field "Value").
Error MakeWithKey(std::uint32_t code, const UString& key, ErrorLocation location);
Error MakeWithValue(std::uint32_t code, const UString& value, ErrorLocation location);
// The same with the path (field "path").
Error MakeWithPath(std::uint32_t code, const UString& path, ErrorLocation location);
// A registry file that cannot be read: the key, and where parsing stopped
// (0 when the file could not be read at all).
Error MakeFileError(std::uint32_t code, const UString& key, std::uint32_t line, std::uint32_t column,
                    ErrorLocation location);

}  // namespace Common::RegistryErrors
