// What the archive handlers share: the check that an archive name or folder
// taken from a request is one path component, the answer for one that is
// not, and the request body's size that the queues charge.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/error.h"
#include "http/error_response.h"
#include "http/request.h"

namespace ArchiveServer {
class Tracer;
}
namespace Json {
class Value;
}

namespace Http {

inline constexpr std::uint32_t kErrorInvalidArchiveId = 0x2A0001F;
inline constexpr std::uint32_t kErrorInvalidBody = kErrorInvalidData;
inline constexpr std::uint32_t kErrorEmptyBody = 0x2A00015;
inline constexpr std::uint32_t kErrorBackupNotStarted = 0x2A00022;
inline constexpr std::uint32_t kErrorSliceAbsent = 0x2A0002A;

// 0x2A00015 "JSON data is empty." made at `location`: a read found no
// document, or no scheme to read one with.
Common::Error MakeEmptyJsonError(const Common::ErrorLocation& location);
// 0x2A00022 "Backup session not started." made at `location`: the archive
// has no open backup to write into.
Common::Error MakeBackupNotStartedError(const Common::ErrorLocation& location);

// UTF-8 text (an archive id from a path is percent-decoded before): not
// empty, not "." or "..", no "/", "\\", NUL or other control character.
bool IsValidArchiveId(const std::string& id);
// As IsValidArchiveId, and a name that a path reaches as it stands: no "."
// (routes cut identifiers at dots), no "?" or "#" (they end a path), and no
// "%" with two hex digits (a path would decode it to another name).
bool IsValidNewArchiveName(const std::string& name);
// An empty folder (the location's root) or a valid archive id.
bool IsValidArchiveFolder(const std::string& folder);

// An archive id taken from a request path must pass IsValidArchiveId;
// otherwise the answer is 400 with this error (0x2A0001F "Invalid archive
// ID."), before any archive is looked at.
Common::Error MakeInvalidArchiveIdError(const Common::ErrorLocation& location);
// MakeInvalidArchiveIdError, traced at level 4, answered with 400.
std::unique_ptr<Response> MakeInvalidArchiveIdResponse(ArchiveServer::Tracer& tracer,
                                                       const Common::ErrorLocation& location);
// 0x2A00016 with `text`, traced at level 4, answered with 400.
std::unique_ptr<Response> MakeBadRequestResponse(const char* text, ArchiveServer::Tracer& tracer,
                                                 const Common::ErrorLocation& location);

// Traces the archive id a handler got and checks it: null when it is valid,
// otherwise the answer of MakeInvalidArchiveIdResponse.
std::unique_ptr<Response> CheckArchiveId(const std::string& archiveId, ArchiveServer::Tracer& tracer,
                                         const Common::ErrorLocation& location);
// Parses the request's JSON body and takes its "encryption" object: null
// then, otherwise the 400 answer ("Invalid JSON." for a body that does not
// parse, "Invalid request body." for one without that object).
std::unique_ptr<Response> ReadEncryptionObject(Request& request, Json::Value& encryption, ArchiveServer::Tracer& tracer,
                                               const Common::ErrorLocation& location);

// The size of the request body (0 without one).
std::uint64_t GetBodySize(Request& request);

}  // namespace Http
