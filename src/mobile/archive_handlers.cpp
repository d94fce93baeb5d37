/*
 * Creates and deletes archives on behalf of a login session. Creation validates the JSON body,
 * makes sure the caller can open an encrypted archive of the same name, and only then lets the
 * session write; the answer is a hypermedia resource with links relative to the request path.
 * Deletion closes what the session holds open on the archive before it removes it, and reports
 * through the response reference and the completion handler. In both, the name is checked before
 * it reaches the session.
 */
#include "mobile/archive_handlers.h"

#include <json/value.h>

#include <map>
#include <string>
#include <utility>

#include "archive/read_archiver.h"
#include "common/utf8.h"
#include "http/archive_tracer.h"
#include "http/error_response.h"
#include "http/handler_failure.h"
#include "http/hypermedia_serializer.h"
#include "http/json_response.h"
#include "http/request_handler_utils.h"
#include "http/request_utils.h"
#include "http/session_request_handler.h"
#include "http/url_processor.h"
#include "mobile/archive_handler_utils.h"
#include "mobile/archive_list_handler.h"
#include "mobile/encrypted_archive_access.h"

namespace Http {
namespace {

constexpr int kFacility = ArchiveServer::kArchiveTraceFacility;

// The member as a text; empty when absent or null. Other types are refused.
bool ReadText(const Json::Value& object, const char* member, std::string& text) {
  // The const lookup gives a null value for a missing member and adds nothing, so an absent member
  // and an explicit null both leave `text` as the caller set it. `object` must itself be an object
  // or null.
  const Json::Value& value = object[member];
  if (value.isNull()) return true;
  if (!value.isString()) return false;
  text = value.asString();
  return true;
}

bool ArchiveExists(Session& session, const Common::UString& archive) {
  // The empty folder name lists the location's root. The comparison is exact, so a name that
  // differs only in case counts as absent.
  for (const Common::UString& name : session.ListArchives(Common::UString())) {
    if (name == archive) return true;
  }
  return false;
}

// PasswordRefused when the archive exists, is encrypted and neither the
// password nor the access token opens it; Success otherwise (a correct
// password is then kept under the token, as creating would keep it).
EncryptedArchiveAccessResult CheckExistingArchiveAccess(Session& session, const Common::UString& archive,
                                                        const Core::Optional<Common::UString>& password,
                                                        std::string& accessToken) {
  // An archive that does not exist yet has nothing to open, so creation may go on.
  if (!ArchiveExists(session, archive)) return EncryptedArchiveAccessResult::Success;
  const std::shared_ptr<ArchiveServer::ReadArchiver> reader = session.GetReadArchiver(archive);
  // Without encryption there is nothing to unlock, whether or not the caller sent a password.
  if (!reader->GetEncryptionAlgorithm()) return EncryptedArchiveAccessResult::Success;
  if (password.IsNull()) {
    bool passwordRequired = false;
    // Only the flag matters here; the reader that comes back is dropped at once.
    session.GetUnlockedReadArchiver(archive, accessToken, passwordRequired).reset();
    return passwordRequired ? EncryptedArchiveAccessResult::PasswordRefused : EncryptedArchiveAccessResult::Success;
  }
  const EncryptedArchiveAccessResult result =
      session.UnlockArchive(reader, GetDefaultPasswordId(), password.Get(), accessToken);
  // Only a refused password stops the caller here. Other results are let through, and the handler
  // checks the result of CreateArchive afterwards.
  return result == EncryptedArchiveAccessResult::PasswordRefused ? result : EncryptedArchiveAccessResult::Success;
}

// Handles creation in one synchronous pass. The access token string is read from the headers, goes
// through the access check and CreateArchive, and ends up in the cookie, so those steps must keep
// their order.
class NewArchiveHandler final : public Mobile::SessionSyncRequestHandler {
 public:
  explicit NewArchiveHandler(std::shared_ptr<SessionManager> manager)
      : SessionSyncRequestHandler(std::move(manager), "NewArchiveHandler") {}

  using SessionSyncRequestHandler::Handle;

  std::unique_ptr<Response> Handle(Request& request, Session& session, ArchiveServer::Tracer& tracer) override {
    const int version = GetApiVersion(request.GetUri().GetPath().Path);
    Json::Value body;
    if (!ParseJsonBody(request, body)) return MakeBadRequestResponse("Invalid JSON.", tracer, ERROR_LOCATION);
    std::string name;
    std::string displayName;
    std::string type;
    std::string resourceId;
    const Json::Value empty;
    // For a body that is not an object, `empty` stands in, because JsonCpp does not allow a member
    // lookup on an array or a string. Both references point into `body` or `empty`, which must
    // outlive them.
    const Json::Value& device = body.isObject() ? body["deviceInfo"] : empty;
    const Json::Value& encryption = body.isObject() ? body["encryption"] : empty;
    // The object test comes first so that the reads after it run on an object only; likewise
    // displayName is read only once `device` is known to be an object. A missing name passes here
    // as an empty text.
    if (!body.isObject() || !ReadText(body, "name", name) || !ReadText(body, "type", type) ||
        !ReadText(body, "resourceId", resourceId) || !(device.isNull() || device.isObject()) ||
        !(device.isNull() || ReadText(device, "displayName", displayName)) ||
        !(encryption.isNull() || encryption.isObject())) {
      return MakeBadRequestResponse("Invalid JSON.", tracer, ERROR_LOCATION);
    }
    // This also catches the missing name: it is empty, and the client gets the archive ID error
    // rather than the JSON one.
    if (!IsValidNewArchiveName(name)) return MakeInvalidArchiveIdResponse(tracer, ERROR_LOCATION);
    if (type.empty()) type = "mobile";

    Hypermedia::Resource resource;
    resource.data["id"] = name;
    resource.data["name"] = name;
    resource.link = name;
    // Relative to "/archives/", the link "../backups/t1/" leads to "/backups/t1/".
    resource.AddLink("backups", "../backups/" + name + "/");

    const Common::UString archive = Common::ConvertFromUtf8(name);
    // Null means that no password was sent. An empty string in the request still counts as a
    // password given.
    Core::Optional<Common::UString> password;
    if (encryption.isObject() && encryption["password"].isString()) {
      password.Set(Common::ConvertFromUtf8(encryption["password"].asString()));
    }
    std::string accessToken = Mobile::GetArchiveAccessToken(request.GetHeaders());
    std::unique_ptr<Response> refusal;
    // The session writes the metadata before it checks the password; an
    // encrypted archive is opened first, so that a refused caller changes
    // nothing.
    if (HandleEncryptedArchiveAccessResult(CheckExistingArchiveAccess(session, archive, password, accessToken), name,
                                           tracer, refusal)) {
      return refusal;
    }
    const EncryptedArchiveAccessResult result =
        session.CreateArchive(archive, displayName, password, accessToken, version, type, resourceId);
    // CreateArchive gives a verdict of its own, so it is checked as well; when the helper returns
    // true, `refusal` holds the answer to send.
    if (HandleEncryptedArchiveAccessResult(result, name, tracer, refusal)) return refusal;

    ArchiveServer::SliceInfo last;
    // An archive without a slice gets no "lastBackup" link. For the archive "t1" with last slice 7
    // the link is "../backups/t1.7/"; the dot parts the name from the slice id.
    if (session.GetReadArchiver(archive)->FindLastSlice(last)) {
      resource.AddLink("lastBackup", "../backups/" + name + "." + std::to_string(last.id) + "/");
    }
    std::map<std::string, std::string> headers;
    // The cookie goes out only when this request carried a password; a caller who came with a
    // token alone gets no new one.
    if (!password.IsNull()) {
      Mobile::SetArchiveAccessTokenCookie(accessToken, headers, GetSessionManager()->UsesSecureCookies());
    }
    Hypermedia::Resource deviceInfo;
    // The empty base makes the link relative to the archive list, as in "t1/mobile/device_info/".
    // The sub-resource carries this link and no data.
    deviceInfo.link = MakeDeviceInfoLink(std::string(), name);
    resource.AddSubResource("deviceInfo", deviceInfo);
    Json::Value answer;
    Hypermedia::SerializeResource(version, resource, answer);
    return MakeJsonResponseWithHeaders(headers, answer);
  }

  std::uint64_t GetRequestSize(Request& request) override { return GetBodySize(request); }
};

// Handles deletion. The paths that run to the end here set `response` before they call OnComplete,
// and return a null job because no work is left to wait for.
class DeleteArchiveHandler final : public Mobile::SessionRequestHandler {
 public:
  DeleteArchiveHandler(std::shared_ptr<SessionManager> manager, std::shared_ptr<UrlProcessor> extractor)
      : SessionRequestHandler(std::move(manager), "DeleteArchiveHandler"), extractor_(std::move(extractor)) {}

  using SessionRequestHandler::Handle;

  std::shared_ptr<Async::Job> Handle(std::unique_ptr<Request> request, const std::shared_ptr<Session>& session,
                                     const std::shared_ptr<ArchiveServer::Tracer>& tracer,
                                     std::unique_ptr<Response>& response, Async::ActionHandler& handler) override {
    const std::string name = extractor_->Process(*request);
    if (!IsValidArchiveId(name)) {
      return ReplyFailure(400, MakeInvalidArchiveIdError(ERROR_LOCATION), {tracer.get()}, response, handler);
    }
    const Common::UString archive = Common::ConvertFromUtf8(name);
    // The session's writer and reader are closed before the archive is looked up, so a request
    // that ends in 404 has closed them too.
    if (session->FindReadWriteArchiver(archive)) session->CloseReadWriteArchiver(archive, false);
    session->CloseReadArchiver(archive, Common::UString());
    tracer->Trace(Common::kTraceInformation, kFacility, "Deleting archive");
    try {
      // The location deletes a missing archive without a word; the client is
      // told that there was none.
      if (!ArchiveExists(*session, archive)) {
        // Thrown inside the try block so that an archive missing from the list and one that
        // DeleteArchive reports as not found share the 404 path below.
        Common::ThrowError(Common::Error(kErrorArchiveFileNotFound, "Archive file not found", ERROR_LOCATION));
      }
      session->DeleteArchive(Common::UString(), archive);
    } catch (const Common::Error& error) {
      tracer->TraceError(Common::kTraceError, error, "Archive deletion failed");
      if (!error.Find(kErrorArchiveFileNotFound).IsFailure()) {
        // Find looks for a code within the error: invalid credentials give 401, anything else 500.
        // No tracer is passed because the error was traced just above.
        return ReplyFailure(error.Find(kErrorInvalidCredentials).IsFailure() ? 401 : 500, error, {}, response, handler);
      }
      response = MakeEmptyResponse(404);
      // The client sees an empty 404, while the completion handler still receives the error
      // itself.
      handler.OnComplete(error);
      return nullptr;
    }
    tracer->Trace(Common::kTraceInformation, kFacility, "Archive deleted successfully");
    response = std::make_unique<SimpleResponse>(200);
    // A default-constructed error stands for success.
    handler.OnComplete(Common::Error());
    return nullptr;
  }

 private:
  std::shared_ptr<UrlProcessor> extractor_;
};

}  // namespace

std::unique_ptr<Server::RequestHandler> CreateNewArchiveHandler(std::shared_ptr<SessionManager> sessionManager) {
  return std::make_unique<NewArchiveHandler>(std::move(sessionManager));
}

std::unique_ptr<Server::RequestHandler> CreateDeleteArchiveHandler(std::shared_ptr<SessionManager> sessionManager,
                                                                   std::shared_ptr<UrlProcessor> extractor) {
  return std::make_unique<DeleteArchiveHandler>(std::move(sessionManager), std::move(extractor));
}

}  // namespace Http
