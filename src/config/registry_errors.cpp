/*
 * Builds the errors of the registry emulation from a numeric code. The Make functions look the
 * code's text up with Text and join it with the caller's location; those that carry details also
 * pass one of the field kinds below with the matching values. Nothing here checks that a code
 * suits the fields it is given, so the caller has to pair them.
 */
#include "config/registry_errors.h"

#include "common/message_catalog.h"

namespace Common::RegistryErrors {

namespace {

// A kind lists its fields with their types, while the Make functions pass the values as a bare
// list, so both have to keep the same order.
const ErrorFieldKind kKeyKind("Key,$module", {{"Key", ErrorFieldType::WideText}});
const ErrorFieldKind kValueKind("Value,$module", {{"Value", ErrorFieldType::WideText}});
const ErrorFieldKind kPathKind("path,$module", {{"path", ErrorFieldType::WideText}});
const ErrorFieldKind kFileKind("Key,line,column,$module", {{"Key", ErrorFieldType::WideText},
                                                           {"line", ErrorFieldType::Number},
                                                           {"column", ErrorFieldType::Number}});

}  // namespace

// A new code needs its own case here: the parameter is a plain integer and the default branch
// takes the rest, so the compiler reports no gap and the error would carry an empty text.
const UChar* Text(std::uint32_t code) {
  switch (code) {
    case kKeyPathNotCreated: return GetMessageText(Msg::RegistryKeyPathNotCreated);
    case kNotSupported: return GetMessageText(Msg::RegistryNotSupported);
    case kInitializerInvalid: return GetMessageText(Msg::RegistryInitializerInvalid);
    case kValueReadFailed: return GetMessageText(Msg::RegistryValueReadFailed);
    case kValueTypeInvalid: return GetMessageText(Msg::RegistryValueTypeInvalid);
    case kItemDeleted: return GetMessageText(Msg::RegistryItemDeleted);
    case kIteratorDeleted: return GetMessageText(Msg::RegistryIteratorDeleted);
    case kDirectoryNotCreated: return GetMessageText(Msg::RegistryDirectoryNotCreated);
    case kTagNotRemoved: return GetMessageText(Msg::RegistryTagNotRemoved);
    case kFileUnreadable: return GetMessageText(Msg::RegistryFileUnreadable);
    case kFileNotWritten: return GetMessageText(Msg::RegistryFileNotWritten);
    case kReadOnly: return GetMessageText(Msg::RegistryReadOnly);
    case kSubkeyPathInvalid: return GetMessageText(Msg::RegistrySubkeyPathInvalid);
    case kSubkeyNotFound: return GetMessageText(Msg::RegistrySubkeyNotFound);
    case kValueNotFound: return GetMessageText(Msg::RegistryValueNotFound);
    case kValueKindMismatch: return GetMessageText(Msg::RegistryValueKindMismatch);
    default: return u"";
  }
}

Error Make(std::uint32_t code, ErrorLocation location) { return Error(code, Text(code), location); }

Error MakeWithKey(std::uint32_t code, const UString& key, ErrorLocation location) {
  return Error(code, Text(code), kKeyKind, {key}, location);
}

Error MakeWithValue(std::uint32_t code, const UString& value, ErrorLocation location) {
  return Error(code, Text(code), kValueKind, {value}, location);
}

Error MakeWithPath(std::uint32_t code, const UString& path, ErrorLocation location) {
  return Error(code, Text(code), kPathKind, {path}, location);
}

Error MakeFileError(std::uint32_t code, const UString& key, std::uint32_t line, std::uint32_t column,
                    ErrorLocation location) {
  // Line and column have the same type, so swapping them would compile and report the wrong place.
  return Error(code, Text(code), kFileKind, {key, line, column}, location);
}

}  // namespace Common::RegistryErrors
