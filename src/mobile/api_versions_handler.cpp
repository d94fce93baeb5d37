/*
 * Builds one small JSON document with a single link to the archives.
 */
#include "mobile/api_versions_handler.h"

#include <json/value.h>

#include "http/hypermedia_serializer.h"
#include "http/json_response.h"
#include "http/sync_request_handler.h"

namespace Http {
namespace {

class ApiVersionsHandler final : public Server::SyncRequestHandler {
 public:
  std::unique_ptr<Response> HandleSync(std::unique_ptr<Request> /*request*/) override {
    Hypermedia::Resource resource;
    // Relative on purpose of reuse: resolved against /v2/ it gives /v2/archives/, so the same
    // document fits any version's URL.
    resource.AddLink("archives", "archives/");
    Json::Value document;
    Hypermedia::SerializeResource(3, resource, document);
    return MakeJsonResponse(document);
  }
};

}  // namespace

std::unique_ptr<Server::RequestHandler> CreateApiVersionsHandler() { return std::make_unique<ApiVersionsHandler>(); }

}  // namespace Http
