#include "mobile/device_info_handler.h"

#include <json/value.h>

#include <string>
#include <utility>

#include "archive/read_archiver.h"
#include "http/archive_tracer.h"
#include "http/error_response.h"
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

constexpr std::uint32_t kErrorDeviceInfoNotFound = 0x2A00045;

class GetDeviceInfoHandler final : public Mobile::ArchiveRequestHandler {
 public:
  explicit GetDeviceInfoHandler(std::shared_ptr<SessionManager> manager)
      : ArchiveRequestHandler(std::move(manager), "GetDeviceInfoHandler"),
        extractor_(std::make_shared<ArchiveIdExtractor>("/archives/", "/mobile/")) {}

  using ArchiveRequestHandler::Handle;

  std::shared_ptr<Async::Job> Handle(const std::shared_ptr<Request>& request, const std::shared_ptr<Session>& session,
                                     const std::string& archiveId, const std::shared_ptr<ArchiveServer::Tracer>& tracer,
                                     std::unique_ptr<Response>& response, Async::ActionHandler& handler) override {
    tracer->Trace(2, ArchiveServer::kArchiveTraceFacility, "Get device info in archive %s.", archiveId.c_str());
    if (!IsValidArchiveId(archiveId)) {
      response = MakeInvalidArchiveIdResponse(*tracer, ERROR_LOCATION);
      handler.OnComplete(Common::Error(kErrorInvalidArchiveId, "Invalid archive ID.", ERROR_LOCATION));
      return nullptr;
    }
    auto archiver = session->GetReadArchiver(IdToWide(archiveId));
    Hypermedia::Resource document;
    if (!GetDeviceInfoFromMeta(*archiver, document.data)) {
      const Common::Error error(kErrorDeviceInfoNotFound, "Device info is not found in archive.", ERROR_LOCATION);
      tracer->TraceError(4, error, nullptr);
      response = MakeErrorResponse(404, error);
      handler.OnComplete(error);
      return nullptr;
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
  registry.Register(Server::RegexPath{{"^(/v[0-9]+)?/archives/[^/]+/mobile/device_info/", kMethodGet}}, 0,
                    std::make_unique<GetDeviceInfoHandler>(std::move(sessionManager)));
}

}  // namespace Http
