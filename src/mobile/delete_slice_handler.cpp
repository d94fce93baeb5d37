/*
 * Deletes one backup on the calling thread. The last path segment gives the archive name and slice
 * number, the session tells whether that very slice is open for writing, and the session then
 * closes it and deletes it, in that order. Errors thrown by the session calls become answers in
 * one catch block. No job is returned, because the response is in its slot before the handler is
 * completed.
 */
#include "mobile/delete_slice_handler.h"

#include <string>
#include <utility>

#include "archive/read_write_archiver.h"
#include "common/utf8.h"
#include "http/error_response.h"
#include "http/handler_failure.h"
#include "http/request.h"
#include "http/request_handler_utils.h"
#include "http/session_request_handler.h"
#include "http/url_processor.h"
#include "mobile/archive_handler_utils.h"
#include "mobile/backup_resources.h"

namespace Http {
namespace {

constexpr int kFacility = ArchiveServer::kArchiveTraceFacility;
constexpr std::uint32_t kErrorEncryptedArchive = 0x2A00026;

class DeleteSliceHandler final : public Mobile::SessionRequestHandler {
 public:
  explicit DeleteSliceHandler(std::shared_ptr<SessionManager> manager)
      : SessionRequestHandler(std::move(manager), "DeleteSliceHandler") {}

  std::shared_ptr<Async::Job> Handle(std::unique_ptr<Request> request, const std::shared_ptr<Session>& session,
                                     const std::shared_ptr<ArchiveServer::Tracer>& tracer,
                                     std::unique_ptr<Response>& response, Async::ActionHandler& handler) override {
    // The route ends in "/backups/<identifier>" with no "/" inside it.
    const std::string& path = request->GetUri().GetPath().Path;
    BackupIdentifier id;
    try {
      // The segment is cut out before it is decoded, so an escaped slash in a name cannot move the
      // cut. For "/backups/a.3" the text parsed is "a.3".
      id = ParseBackupIdentifier(DecodePercentEscapes(path.substr(path.rfind('/') + 1)));
    } catch (const Common::Error& error) {
      return ReplyFailure(404, error, {}, response, handler);
    }
    if (!IsValidArchiveId(id.archiveId)) {
      return ReplyFailure(400, MakeInvalidArchiveIdError(ERROR_LOCATION_AT("Handle", 2)), {}, response, handler);
    }
    const std::string accessToken = Mobile::GetArchiveAccessToken(request->GetHeaders());
    const Common::UString archive = Common::ConvertFromUtf8(id.archiveId);
    try {
      bool passwordRequired = false;
      const std::shared_ptr<ArchiveServer::ReadWriteArchiver> open =
          session->FindUnlockedReadWriteArchiver(archive, accessToken, passwordRequired);
      // Thrown rather than answered here, so that the catch below gives this code the same answer
      // wherever in the block it arises.
      if (passwordRequired) {
        Common::ThrowError(Common::Error(kErrorEncryptedArchive,
                                         "Failed to stop current backup session to encrypted archive. Invalid access "
                                         "token",
                                         ERROR_LOCATION_AT("Handle", 1)));
      }
      ArchiveServer::SliceInfo slice;
      // Only the slice being deleted is closed: with slice 5 open and slice 3 requested, the
      // running backup goes on. A null `open` means there is nothing to close.
      if (open && open->FindOpenedSlice(slice) && slice.id == id.sliceId)
        session->CloseReadWriteArchiver(archive, true);
      tracer->Trace(Common::kTraceInformation, kFacility, "Deleting slice %s.%llu", id.archiveId.c_str(),
                    static_cast<unsigned long long>(id.sliceId));
      session->DeleteSlice(archive, id.sliceId, accessToken);
    } catch (const Common::Error& error) {
      // Find yields a failure when the error carries the code; without it the answer is a plain
      // 500.
      if (!error.Find(kErrorEncryptedArchive).IsFailure()) return ReplyFailure(500, error, {}, response, handler);
      response = MakeArchiveEncryptedResponse(id.archiveId);
      handler.OnComplete(error);
      return nullptr;
    }
    response = MakeEmptyResponse(204);
    handler.OnComplete(Common::NoError);
    return nullptr;
  }
};

}  // namespace

std::unique_ptr<Server::RequestHandler> CreateDeleteSliceHandler(std::shared_ptr<SessionManager> manager) {
  return std::make_unique<DeleteSliceHandler>(std::move(manager));
}

}  // namespace Http
