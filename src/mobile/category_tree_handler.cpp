/*
 * Answers a browse request with one level of an archive's category tree as JSON. GetArchiveId and
 * Handle both run the URL through the same processor, the first for the decoded archive id, the
 * second for the backup number and the tree level. Handle refuses a malformed id first, then an
 * archive it cannot get unlocked, and reads the tree only after both checks.
 */
#include "mobile/category_tree_handler.h"

#include <json/value.h>

#include <optional>
#include <string>
#include <utility>

#include "archive/read_archiver.h"
#include "http/archive_tracer.h"
#include "http/error_response.h"
#include "http/json_response.h"
#include "http/request_handler_utils.h"
#include "http/request_utils.h"
#include "http/session_request_handler.h"
#include "http/url_processor.h"
#include "mobile/archive_handler_utils.h"
#include "mobile/category_tree.h"

namespace Http {
namespace {

class BrowseTreeHandler final : public Mobile::ArchiveSyncRequestHandler {
 public:
  BrowseTreeHandler(std::shared_ptr<SessionManager> manager, std::shared_ptr<UrlProcessor> urlProcessor)
      : ArchiveSyncRequestHandler(std::move(manager), "BrowseTreeHandler"), urlProcessor_(std::move(urlProcessor)) {}

  using ArchiveSyncRequestHandler::Handle;

  std::unique_ptr<Response> Handle(Request& request, Session& session, const std::string& archiveId,
                                   ArchiveServer::Tracer& tracer) override {
    const std::string path = urlProcessor_->Process(request);
    // Taken from the raw archive segment, because archiveId has already lost the suffix: "a.2"
    // gives slice 2 here and the id "a".
    const std::int64_t slice = ParseSliceNumber(GetTreeArchiveName(path));
    tracer.Trace(Common::kTraceInformation, ArchiveServer::kArchiveTraceFacility, "Browse tree of archive %s: %s.",
                 archiveId.c_str(), path.c_str());
    if (!IsValidArchiveId(archiveId)) return MakeInvalidArchiveIdResponse(tracer, ERROR_LOCATION);
    bool passwordRequired = false;
    const std::shared_ptr<ArchiveServer::ReadArchiver> archiver = session.GetUnlockedReadArchiver(
        IdToWide(archiveId), Mobile::GetArchiveAccessToken(request.GetHeaders()), passwordRequired);
    // A null archiver gets the same answer as a missing token, so ReadTreeLevel below can
    // dereference it.
    if (passwordRequired || !archiver) return MakeArchiveEncryptedResponse(archiveId);
    const bool showChanges = GetQueryParameter(request.GetUri().GetQueryFields(), "show_changes") == "true";
    const std::optional<Json::Value> document = ReadTreeLevel(*archiver, slice, GetTreeLevel(path), showChanges);
    if (!document) return MakeEmptyResponse(200);
    return MakeJsonResponse(*document);
  }

  std::uint64_t GetRequestSize(Request& request) override { return GetBodySize(request); }
  std::string GetArchiveId(const Request& request) override {
    // Decoding comes last, so an escaped "." left in the segment belongs to the id and is not
    // taken for the start of the backup number.
    return DecodePercentEscapes(GetBaseName(GetTreeArchiveName(urlProcessor_->Process(request))));
  }

 private:
  const std::shared_ptr<UrlProcessor> urlProcessor_;
};

}  // namespace

std::unique_ptr<Server::RequestHandler> CreateBrowseTreeHandler(std::shared_ptr<SessionManager> manager,
                                                                std::shared_ptr<UrlProcessor> urlProcessor) {
  return std::make_unique<BrowseTreeHandler>(std::move(manager), std::move(urlProcessor));
}

}  // namespace Http
