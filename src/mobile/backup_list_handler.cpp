/*
 * Answers one page of an archive's backups as JSON. The path gives the archive id, and the session
 * gives a read archiver, which supplies both the last backup for the header and the slices that
 * the query selects. Header and page are serialized separately for the API version in the path,
 * then the page's list and paging are copied into the header's document. A query value that cannot
 * be taken leaves Handle as a thrown error.
 */
#include "mobile/backup_list_handler.h"

#include <json/value.h>

#include <string>
#include <utility>
#include <vector>

#include "archive/read_archiver.h"
#include "http/error_response.h"
#include "http/hypermedia_serializer.h"
#include "http/json_response.h"
#include "http/request.h"
#include "http/request_utils.h"
#include "http/session_request_handler.h"
#include "mobile/archive_list_handler.h"
#include "mobile/backup_resources.h"

namespace Http {
namespace {

constexpr int kFacility = ArchiveServer::kArchiveTraceFacility;

class BackupListHandler final : public Mobile::ArchiveSyncRequestHandler {
 public:
  BackupListHandler(std::shared_ptr<SessionManager> manager, std::unique_ptr<UrlProcessor> extractor)
      : ArchiveSyncRequestHandler(std::move(manager), "BackupListHandler"), extractor_(std::move(extractor)) {}

  // A missing body and one of unknown size both count as 0.
  std::uint64_t GetRequestSize(Request& request) override {
    Body* body = request.GetBody();
    return body && body->IsSizeKnown() ? body->GetSize() : 0;
  }

  // "/backups/A.7/" lists the backups of A.
  std::string GetArchiveId(const Request& request) override { return GetBaseName(extractor_->Process(request)); }

  std::unique_ptr<Response> Handle(Request& request, Session& session, const std::string& archiveId,
                                   ArchiveServer::Tracer& tracer) override {
    tracer.Trace(Common::kTraceInformation, kFacility, "Archive: '%s'", archiveId.c_str());
    // Checked before the session is asked for the archive, because an id such as ".." would lead
    // out of the user's folder.
    if (!IsValidArchiveId(archiveId)) {
      return MakeErrorResponse(400, MakeInvalidArchiveIdError(ERROR_LOCATION_AT("Handle", 1)));
    }
    const int version = GetApiVersion(request.GetUri().GetPath().Path);
    const Common::UString archive = IdToWide(archiveId);
    const std::shared_ptr<ArchiveServer::ReadArchiver> reader = session.GetReadArchiver(archive);

    Hypermedia::Resource header;
    header.data = Json::Value(Json::objectValue);
    ArchiveServer::SliceInfo last;
    // Without a last backup the header stays an empty object, and the query is still parsed and
    // the page still built.
    if (reader->FindLastSlice(last)) {
      AddSliceFields(last, header.data);
      AddBackupLinks("", archiveId, last.id, header);
      // An archive without device information simply has no "deviceInfo".
      const bool encrypted = reader->GetEncryptionAlgorithm() != 0;
      if (!AddDeviceInfoResource(session, *reader, archiveId, encrypted, "../../archives/", tracer, {}, header)) {
        tracer.Trace(Common::kTraceInformation, kFacility, "No device information in archive '%s'", archiveId.c_str());
      }
    }

    const ArchiveServer::SliceQuery query = ParseListBackupsQuery(request.GetUri().GetQueryFields());
    const ArchiveServer::SliceList slices = reader->ListSlices(query);
    Hypermedia::ResourcePage page;
    for (const ArchiveServer::SliceInfo& slice : slices.items) {
      Hypermedia::Resource backup;
      AddSliceFields(slice, backup.data);
      // From "/backups/A/" the link "../A.7/" leads to "/backups/A.7/".
      AddBackupLinks("../" + archiveId + "." + std::to_string(slice.id) + "/", archiveId, slice.id, backup);
      page.resources.push_back(std::move(backup));
    }
    // A next of 0 means that nothing follows. With a limit of 2 and slice 3 next, the link is
    // "?limit=2&start=3".
    if (slices.next != 0) {
      page.next = "?limit=" + std::to_string(query.limit) + "&start=" + std::to_string(slices.next);
      std::string orderBy;
      // Without the order in the link, a descending list would go on in ascending order from the
      // start slice.
      if (request.GetUri().GetQueryFields().TryGet("order_by", orderBy) && !orderBy.empty()) {
        page.next += "&order_by=" + orderBy;
      }
    }

    Json::Value pageJson;
    Hypermedia::SerializeResourcePage(version, page, pageJson);
    Json::Value answer;
    Hypermedia::SerializeResource(version, header, answer);
    // The list is named "data" below version 3 and "items" in version 3.
    if (version < 3) {
      answer["data"] = pageJson["data"];
    } else if (version == 3) {
      answer["items"] = pageJson["items"];
    }
    // Copied only when present, so that a page without paging does not get a null member.
    if (pageJson.isObject() && pageJson.isMember("paging")) answer["paging"] = pageJson["paging"];
    return MakeJsonResponse(answer);
  }

 private:
  const std::unique_ptr<UrlProcessor> extractor_;
};

}  // namespace

std::unique_ptr<Server::RequestHandler> CreateBackupListHandler(std::shared_ptr<SessionManager> manager,
                                                                std::unique_ptr<UrlProcessor> extractor) {
  return std::make_unique<BackupListHandler>(std::move(manager), std::move(extractor));
}

}  // namespace Http
