/*
 * Adds a password to an encrypted archive through the session and echoes the client's password ID
 * as JSON. Handle goes through the archive id, the body and then the session's result; the first
 * of them that is refused ends the request with its own response, so the session is not called for
 * a malformed request.
 */
#include "mobile/add_password_handler.h"

#include <json/value.h>

#include <string>
#include <utility>

#include "common/guid.h"
#include "common/utf8.h"
#include "http/archive_tracer.h"
#include "http/json_response.h"
#include "http/request_utils.h"
#include "http/session_request_handler.h"
#include "http/url_processor.h"
#include "mobile/archive_handler_utils.h"
#include "mobile/encrypted_archive_access.h"

namespace Http {
namespace {

class AddPasswordHandler final : public Mobile::ArchiveSyncRequestHandler {
 public:
  AddPasswordHandler(std::shared_ptr<SessionManager> manager, std::shared_ptr<UrlProcessor> extractor)
      : ArchiveSyncRequestHandler(std::move(manager), "AddPasswordHandler"), extractor_(std::move(extractor)) {}

  using ArchiveSyncRequestHandler::Handle;

  std::unique_ptr<Response> Handle(Request& request, Session& session, const std::string& archiveId,
                                   ArchiveServer::Tracer& tracer) override {
    // A check gives null when the request may go on, otherwise the response to send.
    if (auto refused = CheckArchiveId(archiveId, tracer, ERROR_LOCATION)) return refused;
    Json::Value encryption;
    if (auto refused = ReadEncryptionObject(request, encryption, tracer, ERROR_LOCATION)) return refused;
    // The order matters: isString is tested before asCString, and || stops at the first field that
    // fails. A missing field reads as null, is not a string and is refused too.
    if (!encryption["primaryPassword"].isString() || !encryption["password"].isString() ||
        !encryption["passwordID"].isString() || !Common::IsGuidString(encryption["passwordID"].asCString())) {
      return MakeBadRequestResponse("Invalid request body.", tracer, ERROR_LOCATION);
    }
    // Kept exactly as the client wrote it, since the answer returns the same text.
    const std::string passwordId = encryption["passwordID"].asString();
    const EncryptedArchiveAccessResult result = session.AddArchivePassword(
        IdToWide(archiveId), Common::ConvertFromUtf8(encryption["primaryPassword"].asString()), passwordId,
        Common::ConvertFromUtf8(encryption["password"].asString()));
    std::unique_ptr<Response> response;
    // True means that response already holds the answer to send; only false leads on to the
    // success document.
    if (HandleEncryptedArchiveAccessResult(result, archiveId, tracer, response)) return response;
    Json::Value answer(Json::objectValue);
    answer["id"] = passwordId;
    answer["link"] = passwordId;
    return MakeJsonResponse(answer);
  }

  std::uint64_t GetRequestSize(Request& request) override { return GetBodySize(request); }
  std::string GetArchiveId(const Request& request) override { return extractor_->Process(request); }

 private:
  std::shared_ptr<UrlProcessor> extractor_;
};

}  // namespace

std::unique_ptr<Server::RequestHandler> CreateAddPasswordHandler(std::shared_ptr<SessionManager> sessionManager,
                                                                 std::shared_ptr<UrlProcessor> extractor) {
  return std::make_unique<AddPasswordHandler>(std::move(sessionManager), std::move(extractor));
}

}  // namespace Http
