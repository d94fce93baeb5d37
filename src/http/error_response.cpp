/*
 * Builds JSON answers from error chains. MakeErrorResponse collects the date, the nested tree, the
 * head's fields and the flat code text, lets the reason table choose the two classifying words and
 * perhaps another status, and serializes the document last. The chain is read by search in
 * FindReason, by recursion in MakeErrorTree and by a loop in FormatErrorCodes. The answer for an
 * encrypted archive skips all of that and carries a fixed three-member document. Both kinds end in
 * MakeJsonTextResponse, which sets the content type.
 */
#include "http/error_response.h"

#include <json/value.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "common/date_time.h"
#include "common/error_format.h"
#include "common/message_catalog.h"
#include "common/utf8.h"
#include "http/json_text.h"
#include "http/request_utils.h"

namespace Http {
namespace {

constexpr const char* kJsonContentType = "application/json";

// One row of the reason table: the codes that select it and what it answers.
// A status of 0 keeps the proposed one.
struct ReasonRow {
  // The lists' backing arrays live as long as the table because the rows are aggregates. With a
  // constructor taking the list, they would die once the row is built.
  std::initializer_list<std::uint32_t> codes;
  const char* reason;
  const char* domain;
  std::uint16_t status;
};

// Tested in this order; the first row with a code anywhere in the chain wins.
const ReasonRow kReasonTable[] = {
    {{kErrorAccountServerUnavailable}, "accountServerUnavailable", "access", 0},
    {{kErrorCertificate}, "certificateError", "access", 0},
    {{kErrorDiskFull, kErrorQuotaExceeded}, "quotaExceeded", "access", 507},
    {{kErrorWebTokenExpired}, "WebTokenExpired", "access", 401},
    {{kErrorInvalidCredentials}, "InvalidCredentials", "access", 401},
    {{kErrorWrongAccountType}, "WrongAccountType", "access", 401},
    {{kErrorQueueOverflow}, "QueueOverflow", "access", 503},
    {{kErrorBackupQueueOverflow}, "BackupQueueOverflow", "access", 503},
    {{kErrorArchiveLocked}, "ArchiveLocked", "access", 503},
    {{kErrorInvalidQuery}, "InvalidQuery", "global", 400},
    {{kErrorNotFound, kErrorArchiveFileNotFound, kErrorItemNotFound}, "NotFound", "global", 404},
};

// The outer loop runs over rows, so table order beats chain order: a chain 0x2A00034, 0x2A00010
// gives WrongAccountType with 401, although the queue overflow is its head. The pointer leads into
// the static table and stays valid; null leaves the caller on its defaults.
const ReasonRow* FindReason(const Common::Error& error) {
  for (const ReasonRow& row : kReasonTable) {
    for (std::uint32_t code : row.codes) {
      if (error.Find(code).IsFailure()) return &row;
    }
  }
  return nullptr;
}

std::unique_ptr<SimpleResponse> MakeJsonTextResponse(std::uint16_t status, const std::string& text) {
  auto response = std::make_unique<SimpleResponse>(status);
  response->GetHeaders().Set("Content-Type", kJsonContentType);
  response->SetBody(std::make_unique<StringBody>(text));
  return response;
}

// A field of the head record as text: its UTF-16 form narrowed, else its 8-bit
// form, else its number as "0x%llx".
std::string FieldText(const Common::Error& error, const std::string& name) {
  // A null pointer from a getter passes the name on to the next form, so an empty but present text
  // still wins over the number.
  if (const Common::UChar* wide = error.GetWideTextField(name.c_str())) return Common::WideToAscii(wide);
  if (const char* text = error.GetTextField(name.c_str())) return text;
  char buffer[24];
  // The cast shows negative numbers in two's complement: -5001 becomes 0xffffffffffffec77. The
  // longest result is 18 characters plus the terminator, which fits the buffer.
  std::snprintf(buffer, sizeof buffer, "0x%llx", static_cast<unsigned long long>(error.GetNumberField(name.c_str())));
  return buffer;
}

// One member per field name of the head record; null when it declares none.
Json::Value MakeContext(const Common::Error& error) {
  const char* names = error.GetFieldNames();
  if (!names || !*names) return Json::Value();
  Json::Value context(Json::objectValue);
  std::string rest = names;
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    // With no comma left, substr(0, npos) takes the whole remainder. Names are not trimmed, so a
    // blank after a comma would become part of the member name and of the lookup.
    const std::string name = rest.substr(0, comma);
    context[name] = FieldText(error, name);
    // Emptying the remainder after the last name ends the loop; a trailing comma does the same and
    // adds no member.
    rest = comma == std::string::npos ? std::string() : rest.substr(comma + 1);
  }
  return context;
}

}  // namespace

std::unique_ptr<SimpleResponse> MakeErrorResponse(std::uint16_t status, const Common::Error& error) {
  // An empty error has nothing to describe, so this return also keeps the table and its
  // "internalError" default out of the answer.
  if (error.IsSuccess()) return MakeJsonTextResponse(status, WriteCompactJson(Json::Value()));

  Json::Value document(Json::objectValue);
  document["date"] = FormatIsoTime(Common::DateTime::NowUtc());
  document["origin"] = MakeErrorTree(error);
  document["context"] = MakeContext(error);
  document["serCode"] = FormatErrorCodes(error);
  const char* reason = "internalError";
  const char* domain = "global";
  if (const ReasonRow* row = FindReason(error)) {
    reason = row->reason;
    domain = row->domain;
    // Certificate error proposed with 422 stays 422, since its row holds 0; a full disk proposed
    // with 500 leaves as 507.
    if (row->status != 0) status = row->status;
  }
  document["domain"] = domain;
  document["reason"] = reason;
  return MakeJsonTextResponse(status, WriteCompactJson(document));
}

std::unique_ptr<SimpleResponse> MakeInternalErrorResponse(const Common::Error& error) {
  return MakeErrorResponse(500, error);
}

Common::Error MakeQueueOverflowError(const Common::ErrorLocation& location) {
  return Common::Error(kErrorQueueOverflow, Common::GetMessageText8(Common::Msg::QueueOverflow), location);
}

Common::Error MakeFileNotFoundError(const Common::ErrorLocation& location) {
  return Common::Error(kErrorFileNotFound, Common::GetMessageText(Common::Msg::FileDoesNotExist), location);
}

Common::Error MakeUnreadableJsonBodyError(const Common::ErrorLocation& location) {
  return Common::Error(kErrorInvalidData, "Failed to read JSON data from request body.", location);
}

// The proposed 503 equals the status in the table row for this code, so changing only one of them
// has no effect here while the row's status is not 0: the row wins.
std::unique_ptr<SimpleResponse> MakeQueueOverflowResponse(const Common::ErrorLocation& location) {
  return MakeErrorResponse(503, MakeQueueOverflowError(location));
}

std::unique_ptr<SimpleResponse> MakeArchiveEncryptedResponse(const std::string& archiveId) {
  Json::Value document(Json::objectValue);
  document["archiveID"] = archiveId;
  document["domain"] = "access";
  document["reason"] = "ArchiveEncrypted";
  return MakeJsonTextResponse(403, WriteCompactJson(document));
}

std::shared_ptr<Async::Job> ReplyArchiveEncrypted(const std::string& archiveId, std::unique_ptr<Response>& response,
                                                  Async::ActionHandler& handler) {
  // The answer is stored before OnComplete runs, so a handler that looks at the response on
  // completion finds the refusal there. Any response held before is destroyed.
  response = MakeArchiveEncryptedResponse(archiveId);
  handler.OnComplete(Common::NoError);
  return nullptr;
}

// Recurses once per link, and the empty reason behind the last link ends it as null. For 0x2A00034
// the code is 52 (0x34) and the module 672 (0x2A0).
Json::Value MakeErrorTree(const Common::Error& error) {
  if (error.IsSuccess()) return Json::Value();
  Json::Value tree(Json::objectValue);
  tree["code"] = Common::GetErrorNumber(error.GetCode());
  tree["lineTag"] = Common::FormatErrorLocation(error.GetLocation());
  tree["module"] = Common::GetErrorFacility(error.GetCode());
  tree["suberror"] = MakeErrorTree(error.GetReason());
  tree["text"] = Common::WideToAscii(error.Describe());
  return tree;
}

std::string FormatErrorCodes(const Common::Error& error) {
  std::string text;
  // Each link is printed before its reason is tested, which is why an empty error still yields one
  // group of zeros and no "+" is left at the end.
  for (Common::Error link = error;; link = link.GetReason()) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "0x%08" PRIx32, link.GetCode());
    text += buffer;
    if (link.GetReason().IsSuccess()) return text;
    text += '+';
  }
}

}  // namespace Http
