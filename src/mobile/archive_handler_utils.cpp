/*
 * Decides whether a name taken from a request may serve as an archive id, a new archive's name or
 * a folder, and builds the errors and 400 answers for requests that fail. The id check is the base
 * on which the other two rest. Functions that check and then answer return null when the handler
 * may go on, so a caller passes on whatever non-null response it gets.
 */
#include "mobile/archive_handler_utils.h"

#include <json/value.h>

#include "common/utf8.h"
#include "http/archive_tracer.h"
#include "http/body.h"
#include "http/error_response.h"
#include "http/handler_failure.h"
#include "http/json_response.h"
#include "http/url_processor.h"

namespace Http {

namespace {

// Valid UTF-8 of whole characters: no encoded surrogate, which a client's
// decoder would refuse in an answer.
bool IsUtf8Text(const std::string& text) {
  Common::UString wide;
  if (!Common::TryConvertFromUtf8(wide, text.data(), static_cast<std::ptrdiff_t>(text.size()))) return false;
  for (std::size_t i = 0; i < wide.size(); ++i) {
    const bool high = wide[i] >= 0xD800 && wide[i] <= 0xDBFF;
    const bool low = wide[i] >= 0xDC00 && wide[i] <= 0xDFFF;
    // The end of the text is tested before wide[i + 1] is read. A high surrogate must be followed
    // by a low one: U+1F34E is the pair D83C DF4E and passes, while D83C alone, or DF4E met first,
    // is refused.
    if (low || (high && (i + 1 == wide.size() || wide[i + 1] < 0xDC00 || wide[i + 1] > 0xDFFF))) return false;
    // Steps over the low half just checked; the next pass would take it for a lone one and refuse
    // the text.
    if (high) ++i;
  }
  return true;
}

}  // namespace

bool IsValidArchiveId(const std::string& id) {
  if (id.empty() || id == "." || id == "..") return false;
  for (const char c : id) {
    // char may be signed: without the cast the UTF-8 byte 0xC3 would be negative, fall below 0x20
    // and be refused as a control character.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F || c == '/' || c == '\\') return false;
  }
  return IsUtf8Text(id);
}

bool IsValidNewArchiveName(const std::string& name) {
  // Decoding must change nothing: "a%2fb" would become "a/b" and is refused, "50%off" holds no
  // escape and passes.
  return IsValidArchiveId(name) && name.find_first_of(".?#") == std::string::npos && DecodePercentEscapes(name) == name;
}

bool IsValidArchiveFolder(const std::string& folder) { return folder.empty() || IsValidArchiveId(folder); }

Common::Error MakeInvalidArchiveIdError(const Common::ErrorLocation& location) {
  return Common::Error(kErrorInvalidArchiveId, "Invalid archive ID.", location);
}

Common::Error MakeEmptyJsonError(const Common::ErrorLocation& location) {
  return Common::Error(kErrorEmptyBody, "JSON data is empty.", location);
}

Common::Error MakeBackupNotStartedError(const Common::ErrorLocation& location) {
  return Common::Error(kErrorBackupNotStarted, "Backup session not started.", location);
}

std::unique_ptr<Response> MakeInvalidArchiveIdResponse(ArchiveServer::Tracer& tracer,
                                                       const Common::ErrorLocation& location) {
  return AnswerFailure(400, MakeInvalidArchiveIdError(location), {&tracer});
}

std::unique_ptr<Response> MakeBadRequestResponse(const char* text, ArchiveServer::Tracer& tracer,
                                                 const Common::ErrorLocation& location) {
  return AnswerFailure(400, Common::Error(kErrorInvalidBody, text, location), {&tracer});
}

std::unique_ptr<Response> CheckArchiveId(const std::string& archiveId, ArchiveServer::Tracer& tracer,
                                         const Common::ErrorLocation& location) {
  tracer.Trace(Common::kTraceInformation, ArchiveServer::kArchiveTraceFacility, "Archive: %s.", archiveId.c_str());
  if (IsValidArchiveId(archiveId)) return nullptr;
  return MakeInvalidArchiveIdResponse(tracer, location);
}

std::unique_ptr<Response> ReadEncryptionObject(Request& request, Json::Value& encryption, ArchiveServer::Tracer& tracer,
                                               const Common::ErrorLocation& location) {
  Json::Value body;
  if (!ParseJsonBody(request, body)) return MakeBadRequestResponse("Invalid JSON.", tracer, location);
  // The body's type is tested first because JsonCpp does not allow a member lookup on an array or
  // a string. The lookup yields null for an absent member, which isObject then refuses.
  if (!body.isObject() || !body["encryption"].isObject()) {
    return MakeBadRequestResponse("Invalid request body.", tracer, location);
  }
  encryption = std::move(body["encryption"]);
  return nullptr;
}

std::uint64_t GetBodySize(Request& request) {
  Body* body = request.GetBody();
  return body ? body->GetSize() : 0;
}

}  // namespace Http
