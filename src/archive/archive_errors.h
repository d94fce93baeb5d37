// Errors of the archive layer (facility 0x2A0). Records of the layer carry the
// number field "Error" (a library status, or 0 for the layer's own errors)
// and, when they concern an item, the text field "Item"; their field lists
// read "Error,$module" and "Error,Item,$module".
#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"

namespace ArchiveServer {

inline constexpr std::uint32_t kArchiveFacility = 0x2A0;

// Codes of the layer used by more than one unit.
inline constexpr std::uint32_t kErrorGeneric = 0x2A00001;
inline constexpr std::uint32_t kErrorNotSupported = 0x2A00003;
inline constexpr std::uint32_t kErrorInvalidData = 0x2A00016;
inline constexpr std::uint32_t kErrorArchiveNotFound = 0x2A00025;
inline constexpr std::uint32_t kErrorEncrypted = 0x2A00026;
inline constexpr std::uint32_t kErrorArchiveLocked = 0x2A00028;
inline constexpr std::uint32_t kErrorItemNotFound = 0x2A0002A;
inline constexpr std::uint32_t kErrorWriteOutOfRange = 0x2A0002D;
inline constexpr std::uint32_t kErrorItemQuery = 0x2A0002E;
inline constexpr std::uint32_t kErrorReferenceNotLastSlice = 0x2A00031;
inline constexpr std::uint32_t kErrorMakeLink = 0x2A00043;
inline constexpr std::uint32_t kErrorLibraryNotFound = 0x2A00045;
inline constexpr std::uint32_t kErrorLinkExists = 0x2A00047;
inline constexpr std::uint32_t kErrorQuotaExceeded = 0x2A00048;

// A record with the field "Error" = status.
Common::Error MakeStatusError(std::uint32_t code, const char* text, std::int64_t status,
                              const Common::ErrorLocation& location);
// A record with the fields "Error" = status and "Item" = item (UTF-8).
Common::Error MakeItemError(std::uint32_t code, const char* text, const std::string& item, std::int64_t status,
                            const Common::ErrorLocation& location);

// The library status a record's "Error" field holds.
inline std::int32_t GetErrorStatus(const Common::Error& error) {
  return static_cast<std::int32_t>(error.GetNumberField("Error"));
}

}  // namespace ArchiveServer
