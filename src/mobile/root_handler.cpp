/*
 * Builds the root document from the scheme documents and serves it. CreateRootHandler runs
 * BuildRootDocument once, which makes one VersionEntry for each scheme found, and the handler
 * keeps the result. A scheme changed afterwards does not show in the answers.
 */
#include "mobile/root_handler.h"

#include <json/value.h>

#include <string>

#include "http/json_response.h"
#include "http/sync_request_handler.h"

namespace Http {
namespace {

// Holds the finished document as a const member, so no request can change what the next one is
// answered.
class RootHandler final : public Server::SyncRequestHandler {
 public:
  explicit RootHandler(Json::Value document) : document_(std::move(document)) {}

  std::unique_ptr<Response> HandleSync(std::unique_ptr<Request> /*request*/) override {
    return MakeJsonResponse(document_);
  }

 private:
  const Json::Value document_;
};

// The scheme document's own version number; a value that is no number counts
// as 0.
int SchemeVersionNumber(const Json::Value& scheme) {
  // A missing member reads as null, which JsonCpp converts to 0. A text such as "3" is not
  // convertible and also gives 0, while 2.7 is cut to 2.
  const Json::Value& version = scheme["version"];
  return version.isConvertibleTo(Json::intValue) ? version.asInt() : 0;
}

Json::Value VersionEntry(const Json::Value& scheme) {
  const int number = SchemeVersionNumber(scheme);
  Json::Value entry(Json::objectValue);
  entry["version"] = number;
  Json::Value& link = entry["links"].append(Json::Value(Json::objectValue));
  link["name"] = "root";
  link["href"] = "v" + std::to_string(number) + "/";
  // Taking the reference already creates the member as null; it becomes an array with the first
  // append. Without subitems it therefore stays null and is not an empty array.
  Json::Value& revisions = entry["revisions"];
  const Json::Value& subitems = scheme["subitems"];
  if (subitems.isObject()) {
    // Member names come in ascending byte order.
    for (const std::string& name : subitems.getMemberNames()) {
      const Json::Value& subitem = subitems[name];
      Json::Value& revision = revisions.append(Json::Value(Json::objectValue));
      // A subitem that is no object, such as the number 3, must not be asked for a member, as
      // JsonCpp would throw; its revision is written as null.
      revision["revision"] = subitem.isObject() ? subitem["revision"] : Json::Value();
      revision["name"] = name;
    }
  }
  return entry;
}

}  // namespace

Json::Value BuildRootDocument(const std::string& serverVersion, const ArchiveServer::ArchiveSchemeMap& schemes) {
  Json::Value document(Json::objectValue);
  document["links"]["cloudLocation"] = "";
  document["links"]["archives"] = "archives/";
  // Stays null when no entry is appended.
  Json::Value& versions = document["versions"];
  for (const std::uint32_t version : ArchiveServer::GetArchiveSchemeVersions(schemes)) {
    const std::shared_ptr<ArchiveServer::ArchiveScheme> scheme = ArchiveServer::FindArchiveScheme(schemes, version);
    if (!scheme) continue;
    versions.append(VersionEntry(scheme->GetJson()));
  }
  document["version"]["api"] = 2;
  document["version"]["server"] = serverVersion;
  return document;
}

std::unique_ptr<Server::RequestHandler> CreateRootHandler(const std::string& serverVersion,
                                                          const ArchiveServer::ArchiveSchemeMap& schemes) {
  return std::make_unique<RootHandler>(BuildRootDocument(serverVersion, schemes));
}

}  // namespace Http
