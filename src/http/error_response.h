// Error answers: every REST handler turns a failure into an HTTP answer here.
// MakeErrorResponse picks the status and a reason word from the codes found
// anywhere in the error chain (the first matching row of a fixed table wins)
// and answers with a compact JSON document describing the whole chain:
//
//   {"context":{..fields of the head..}|null,"date":"<UTC ISO time>",
//    "domain":"access"|"global","origin":<tree>,"reason":"<word>",
//    "serCode":"0x<code>+0x<code>..."}
//
// where <tree> is {"code":<low 16 bits>,"lineTag":"<location>",
// "module":<facility>,"suberror":<tree of the reason>|null,"text":"<message>"}.
// UTF-16 texts are narrowed by keeping the low byte of each unit. An empty
// error answers the JSON null with the proposed status. Every answer carries
// exactly one header, "Content-Type: application/json".
//
// Stateless and reentrant; the error chain is only read.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/error.h"
#include "http/async.h"
#include "http/request.h"

namespace Json {
class Value;
}

namespace Http {

// Codes that pick an answer's reason (facility 0x2A0 unless noted; the
// wrong-account-type code is in http/request_utils.h).
inline constexpr std::uint32_t kErrorAccountServerUnavailable = 0x2720136;
inline constexpr std::uint32_t kErrorCertificate = 0x203000F;
inline constexpr std::uint32_t kErrorDiskFull = 0x40004;
inline constexpr std::uint32_t kErrorWebTokenExpired = 0x27B0007;
inline constexpr std::uint32_t kErrorInvalidCredentials = 0x2A0000B;
inline constexpr std::uint32_t kErrorInvalidQuery = 0x2A00019;
inline constexpr std::uint32_t kErrorArchiveFileNotFound = 0x2A00025;
inline constexpr std::uint32_t kErrorArchiveLocked = 0x2A00028;
inline constexpr std::uint32_t kErrorBackupQueueOverflow = 0x2A00033;
inline constexpr std::uint32_t kErrorQueueOverflow = 0x2A00034;
inline constexpr std::uint32_t kErrorItemNotFound = 0x2A00045;
inline constexpr std::uint32_t kErrorQuotaExceeded = 0x2A00048;
inline constexpr std::uint32_t kErrorNotFound = 0x2A0004B;
// Codes more than one handler reports.
inline constexpr std::uint32_t kErrorOpenSession = 0x2A0000C;
inline constexpr std::uint32_t kErrorInvalidData = 0x2A00016;
inline constexpr std::uint32_t kErrorFileNotFound = 0x40011;

// The answer for `error` with the proposed `status` (which the reason table
// may replace). Only allocation failure escapes.
std::unique_ptr<SimpleResponse> MakeErrorResponse(std::uint16_t status, const Common::Error& error);
// MakeErrorResponse with the proposed status 500.
std::unique_ptr<SimpleResponse> MakeInternalErrorResponse(const Common::Error& error);

// 0x2A00034 "Queue overflow." made at `location`.
Common::Error MakeQueueOverflowError(const Common::ErrorLocation& location);
// 0x40011 "The specified file does not exist." made at `location`: what a
// handler reports when it has stored an answer of its own for a request that
// names nothing it has.
Common::Error MakeFileNotFoundError(const Common::ErrorLocation& location);
// 0x2A00016 "Failed to read JSON data from request body." made at
// `location`: a body that is no JSON document.
Common::Error MakeUnreadableJsonBodyError(const Common::ErrorLocation& location);
// MakeErrorResponse(503, MakeQueueOverflowError(location)).
std::unique_ptr<SimpleResponse> MakeQueueOverflowResponse(const Common::ErrorLocation& location);

// 403 {"archiveID":"<id>","domain":"access","reason":"ArchiveEncrypted"}.
std::unique_ptr<SimpleResponse> MakeArchiveEncryptedResponse(const std::string& archiveId);
// Puts MakeArchiveEncryptedResponse(archiveId) into `response`, tells
// `handler` success (the answer itself carries the refusal) and returns no job;
// a handler returns the result from its Handle directly.
std::shared_ptr<Async::Job> ReplyArchiveEncrypted(const std::string& archiveId, std::unique_ptr<Response>& response,
                                                  Async::ActionHandler& handler);

// The error tree of the chain; null for an empty error. (Callers include
// <json/value.h>.)
Json::Value MakeErrorTree(const Common::Error& error);

// "0x%08x" of the head's code, then "+" and the text of the reason while the
// reason's code is not 0; "0x00000000" for an empty error.
std::string FormatErrorCodes(const Common::Error& error);

}  // namespace Http
