/*
 * Serves the session address of an archive: PUT presents a password and answers with an access
 * token cookie, GET tells whether a password is still required with the token the request carries.
 * Both handlers take the archive id from the URL through a shared base class and check it before
 * anything else. They keep no unlock state themselves: the archiver, the password check and the
 * token all go through the Session. A step that refuses a request hands back a finished response,
 * which ends the handling there.
 */
#include "mobile/archive_session_handler.h"

#include <json/value.h>

#include <map>
#include <string>
#include <utility>

#include "common/guid.h"
#include "common/utf8.h"
#include "http/archive_tracer.h"
#include "http/body.h"
#include "http/hypermedia_resource.h"
#include "http/hypermedia_serializer.h"
#include "http/json_response.h"
#include "http/method.h"
#include "http/request_utils.h"
#include "http/session_request_handler.h"
#include "http/url_processor.h"
#include "mobile/archive_handler_utils.h"
#include "mobile/encrypted_archive_access.h"

namespace Http {
namespace {

// The version prefix and the final slash are optional: "/v1/archives/abc/session/" and
// "/archives/abc/session" both match. The id can't contain a slash, so "/archives/a/b/session"
// does not.
constexpr char kPattern[] = "^(/v[0-9]+)?/archives/[^/]+/session/?$";

class ArchiveSessionHandlerBase : public Mobile::ArchiveSyncRequestHandler {
 public:
  ArchiveSessionHandlerBase(std::shared_ptr<SessionManager> manager, std::string name,
                            std::shared_ptr<UrlProcessor> extractor)
      : ArchiveSyncRequestHandler(std::move(manager), std::move(name)), extractor_(std::move(extractor)) {}

  std::uint64_t GetRequestSize(Request& request) override { return GetBodySize(request); }
  std::string GetArchiveId(const Request& request) override { return extractor_->Process(request); }

 private:
  std::shared_ptr<UrlProcessor> extractor_;
};

class GetArchiveSessionHandler final : public ArchiveSessionHandlerBase {
 public:
  using ArchiveSessionHandlerBase::ArchiveSessionHandlerBase;
  using ArchiveSessionHandlerBase::Handle;

  std::unique_ptr<Response> Handle(Request& request, Session& session, const std::string& archiveId,
                                   ArchiveServer::Tracer& tracer) override {
    if (auto refused = CheckArchiveId(archiveId, tracer, ERROR_LOCATION)) return refused;
    const std::string token = Mobile::GetArchiveAccessToken(request.GetHeaders());
    bool passwordRequired = false;
    // Only the flag set by this call is wanted, so the returned archiver is let go at once instead
    // of being held while the answer is built.
    session.GetUnlockedReadArchiver(IdToWide(archiveId), token, passwordRequired).reset();
    Hypermedia::Resource document;
    document.data["encryption"]["passwordRequired"] = passwordRequired;
    Json::Value answer;
    Hypermedia::SerializeResource(GetApiVersion(request.GetUri().GetPath().Path), document, answer);
    return MakeJsonResponse(answer);
  }
};

// The library password id of the body's "passwordID": the default one when
// absent or null; false when it is no GUID text.
bool ReadLibraryPasswordId(const Json::Value& member, std::string& id) {
  // Looking up a missing key in a Json::Value gives a null value, so this one test covers both an
  // absent member and an explicit null.
  if (member.isNull()) {
    id = GetDefaultPasswordId();
    return true;
  }
  if (!member.isString() || !Common::IsGuidString(member.asCString())) return false;
  id = member.asString();
  return true;
}

class PutArchiveSessionHandler final : public ArchiveSessionHandlerBase {
 public:
  using ArchiveSessionHandlerBase::ArchiveSessionHandlerBase;
  using ArchiveSessionHandlerBase::Handle;

  std::unique_ptr<Response> Handle(Request& request, Session& session, const std::string& archiveId,
                                   ArchiveServer::Tracer& tracer) override {
    if (auto refused = CheckArchiveId(archiveId, tracer, ERROR_LOCATION)) return refused;
    Json::Value encryption;
    if (auto refused = ReadEncryptionObject(request, encryption, tracer, ERROR_LOCATION)) return refused;
    std::string libraryPasswordId;
    // A missing password reads as null, which is not a string, so it is refused here. The order
    // also matters for the id: libraryPasswordId is filled in by the second test and is used only
    // when both have passed.
    if (!encryption["password"].isString() || !ReadLibraryPasswordId(encryption["passwordID"], libraryPasswordId)) {
      return MakeBadRequestResponse("Invalid request body.", tracer, ERROR_LOCATION);
    }
    const Common::UString password = Common::ConvertFromUtf8(encryption["password"].asString());
    auto archiver = session.GetReadArchiver(IdToWide(archiveId));
    // Starts as the token the request came with. The same variable goes through UnlockArchive and
    // then into the cookie, so the cookie must be set after the unlock.
    std::string token = Mobile::GetArchiveAccessToken(request.GetHeaders());
    const EncryptedArchiveAccessResult result = session.UnlockArchive(archiver, libraryPasswordId, password, token);
    std::unique_ptr<Response> response;
    // True means the response for this result has already been made, so no cookie is sent with it.
    if (HandleEncryptedArchiveAccessResult(result, archiveId, tracer, response)) return response;
    auto answer = std::make_unique<SimpleResponse>(204);
    // The cookie helper writes into a plain map, so its headers are collected here and then copied
    // to the response.
    std::map<std::string, std::string> headers;
    Mobile::SetArchiveAccessTokenCookie(token, headers, GetSessionManager()->UsesSecureCookies());
    for (const auto& [name, value] : headers) answer->GetHeaders().Set(name, value);
    answer->SetBody(std::make_unique<BlockChainBody>());
    return answer;
  }
};

}  // namespace

void RegisterArchiveSessionHandlers(Server::HandlerRegistry& registry, std::shared_ptr<SessionManager> sessionManager) {
  auto extractor = std::make_shared<ArchiveIdExtractor>("/archives/", "/session");
  registry.Register(Server::RegexPath{{kPattern, kMethodPut}}, 0,
                    std::make_unique<PutArchiveSessionHandler>(sessionManager, "PutArchiveSessionHandler", extractor));
  // The last use of sessionManager, so it may be moved. The registration above has to copy it:
  // moved there, it would be null here.
  registry.Register(
      Server::RegexPath{{kPattern, kMethodGet}}, 0,
      std::make_unique<GetArchiveSessionHandler>(std::move(sessionManager), "GetArchiveSessionHandler", extractor));
}

}  // namespace Http
