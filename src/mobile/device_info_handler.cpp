/*
 * Answers a request for an archive's device on the calling thread. The base class is given the
 * archive id by GetArchiveId and passes it to Handle, which checks it, opens a read archiver
 * through the session and lets GetDeviceInfoFromMeta fill the document. The document is then
 * serialized for the API version named in the path. The only member is the id extractor, set at
 * construction.
 */
#include "mobile/device_info_handler.h"

#include <json/value.h>

#include <string>
#include <utility>

#include "archive/read_archiver.h"
#include "http/archive_tracer.h"
#include "http/error_response.h"
#include "http/handler_failure.h"
#include "http/hypermedia_resource.h"
#include "http/hypermedia_serializer.h"
#include "http/json_response.h"
#include "http/method.h"
#include "http/request_utils.h"
#include "http/session_request_handler.h"
#include "http/url_processor.h"
#include "mobile/archive_handler_utils.h"
#include "mobile/device_metadata.h"

namespace Http {
namespace {

class GetDeviceInfoHandler final : public Mobile::ArchiveRequestHandler {
 public:
  // The extractor takes the text between the two markers, so
  // "/v2/archives/a.3/mobile/device_info/" gives "a.3".
  explicit GetDeviceInfoHandler(std::shared_ptr<SessionManager> manager)
      : ArchiveRequestHandler(std::move(manager), "GetDeviceInfoHandler"),
        extractor_(std::make_shared<ArchiveIdExtractor>("/archives/", "/mobile/")) {}

  using ArchiveRequestHandler::Handle;

  std::shared_ptr<Async::Job> Handle(const std::shared_ptr<Request>& request, const std::shared_ptr<Session>& session,
                                     const std::string& archiveId, const std::shared_ptr<ArchiveServer::Tracer>& tracer,
                                     std::unique_ptr<Response>& response, Async::ActionHandler& handler) override {
    tracer->Trace(Common::kTraceInformation, ArchiveServer::kArchiveTraceFacility, "Get device info in archive %s.",
                  archiveId.c_str());
    // Checked before the session is asked for an archiver, so a malformed id is a 400 and never
    // reaches the archive lookup.
    if (!IsValidArchiveId(archiveId)) {
      return ReplyFailure(400, MakeInvalidArchiveIdError(ERROR_LOCATION), {tracer.get()}, response, handler);
    }
    auto archiver = session->GetReadArchiver(IdToWide(archiveId));
    Hypermedia::Resource document;
    // False means that the archive records no device id. A missing display name alone still gives
    // a 200, with null in its place.
    if (!GetDeviceInfoFromMeta(*archiver, document.data)) {
      return ReplyFailure(404,
                          Common::Error(kErrorItemNotFound, "Device info is not found in archive.", ERROR_LOCATION),
                          {tracer.get()}, response, handler);
    }
    Json::Value answer;
    Hypermedia::SerializeResource(GetApiVersion(request->GetUri().GetPath().Path), document, answer);
    response = MakeJsonResponse(answer);
    handler.OnComplete(Common::Error());
    return nullptr;
  }

  std::uint64_t GetRequestSize(Request& request) override { return GetBodySize(request); }
  std::string GetArchiveId(const Request& request) override { return GetBaseName(extractor_->Process(request)); }

 private:
  std::shared_ptr<UrlProcessor> extractor_;
};

}  // namespace

void RegisterDeviceInfoHandler(Server::HandlerRegistry& registry, std::shared_ptr<SessionManager> sessionManager) {
  // The version prefix is optional and the id is a single segment, as "[^/]+" takes no slash. Both
  // "/archives/a/mobile/device_info/" and "/v2/archives/a/mobile/device_info/" match.
  registry.Register(Server::RegexPath{{"^(/v[0-9]+)?/archives/[^/]+/mobile/device_info/", kMethodGet}}, 0,
                    std::make_unique<GetDeviceInfoHandler>(std::move(sessionManager)));
}

}  // namespace Http
