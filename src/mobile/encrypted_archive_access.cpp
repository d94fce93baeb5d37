/*
 * Turns the outcome of a password operation into a response, or into nothing when the caller may
 * go on; the return value tells which, and a caller that gets true must leave the slot alone and
 * stop.
 */
#include "mobile/encrypted_archive_access.h"

#include "archive/archive_errors.h"
#include "common/error.h"
#include "http/archive_tracer.h"
#include "http/error_response.h"

namespace Http {
namespace {

constexpr std::uint16_t kStatusUnprocessableEntity = 422;

}  // namespace

bool HandleEncryptedArchiveAccessResult(EncryptedArchiveAccessResult result, const std::string& archiveId,
                                        ArchiveServer::Tracer& tracer, std::unique_ptr<Response>& response) {
  switch (result) {
    // The slot is not touched, so a response already in it survives.
    case EncryptedArchiveAccessResult::Success: return false;
    case EncryptedArchiveAccessResult::NotEncrypted: {
      // One error object serves both the trace and the body, so the two carry the same code and
      // text.
      const Common::Error error(ArchiveServer::kErrorNotSupported, "Archive is not encrypted.",
                                ERROR_LOCATION_AT("HandleEncryptedArchiveAccessResult", __LINE__));
      tracer.TraceError(Common::kTraceError, error, nullptr);
      response = MakeErrorResponse(kStatusUnprocessableEntity, error);
      return true;
    }
    case EncryptedArchiveAccessResult::PasswordRefused: response = MakeArchiveEncryptedResponse(archiveId); return true;
  }
  // Not one of the three outcomes: a programming error, answered as a refusal
  // rather than letting the handler go on.
  response = MakeArchiveEncryptedResponse(archiveId);
  return true;
}

}  // namespace Http
