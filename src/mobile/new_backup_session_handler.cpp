/*
 * Starts and commits the backup of one archive over HTTP. Starting is split in two: the handler
 * checks the request at once, then a task on the archive's queue closes what is open, makes the
 * write archiver and answers with the id of the opened slice. Committing finds that archiver
 * through the same session and closes it with the commit flag set. Results travel through a
 * response reference, which the code here fills before it signals the action handler.
 */
#include "mobile/new_backup_session_handler.h"

#include <json/value.h>

#include <atomic>
#include <string>
#include <utility>

#include "archive/read_write_archiver.h"
#include "archive/scheme_storage.h"
#include "common/message_catalog.h"
#include "concurrency/task.h"
#include "http/error_response.h"
#include "http/handler_failure.h"
#include "http/hypermedia_serializer.h"
#include "http/json_response.h"
#include "http/json_type_error.h"
#include "http/request.h"
#include "http/request_handler_utils.h"
#include "http/request_utils.h"
#include "http/session_request_handler.h"
#include "http/statistics.h"
#include "mobile/archive_handler_utils.h"
#include "mobile/backup_resources.h"

namespace Http {
namespace {

constexpr int kFacility = ArchiveServer::kArchiveTraceFacility;
constexpr int kFullBackup = 0;
constexpr int kIncrementalBackup = 1;

// Gives 0 both for a missing body and for one whose size is not known, so 0 does not prove that
// the body is empty.
std::uint64_t BodySize(Request& request) {
  Body* body = request.GetBody();
  return body && body->IsSizeKnown() ? body->GetSize() : 0;
}

// The defaults describe a request without a body: a full backup that inherits nothing.
struct BackupTypeParameters {
  bool incremental = false;
  bool inherit = false;
};

// Reads the optional JSON body and throws on a malformed one.
// {"type":"INCREMENTAL","inherit":true} sets both flags. The type is compared exactly, so
// "incremental" or any other string means a full backup and is not an error.
BackupTypeParameters GetBackupTypeParameters(Request& request) {
  Json::Value body;
  if (!ParseJsonBody(request, body)) {
    Common::ThrowError(
        Common::Error(kErrorInvalidBody, "Invalid json", ERROR_LOCATION_AT("GetBackupTypeParameters", 1)));
  }
  // Must come before the member lookups, since JsonCpp does not allow an array or a plain value to
  // be indexed by a member name.
  if (!body.isNull() && !body.isObject()) {
    Common::ThrowError(
        MakeJsonTypeError(ERROR_LOCATION_AT("GetBackupTypeParameters", 2), body.type(), Json::objectValue));
  }
  BackupTypeParameters parameters;
  if (body.isNull()) return parameters;
  // On a non-const value the lookup inserts a null member when the name is absent. The second
  // lookup does not move the first member, so both references stay valid.
  const Json::Value& type = body["type"];
  const Json::Value& inherit = body["inherit"];
  // Members of another type than the one read are refused, not converted.
  if (!type.isNull() && !type.isString()) {
    Common::ThrowError(
        MakeJsonTypeError(ERROR_LOCATION_AT("GetBackupTypeParameters", 3), type.type(), Json::stringValue));
  }
  if (!inherit.isNull() && !inherit.isBool()) {
    Common::ThrowError(
        MakeJsonTypeError(ERROR_LOCATION_AT("GetBackupTypeParameters", 4), inherit.type(), Json::booleanValue));
  }
  // An absent member is null here, which JsonCpp converts to an empty string or to false, so it
  // keeps the default meaning.
  parameters.incremental = type.asString() == "INCREMENTAL";
  parameters.inherit = inherit.asBool();
  return parameters;
}

// Opens the backup session of one archive on the archive's task queue and
// answers the request. The request is completed exactly once: by the task
// when it ran, by the handler's caller when the queue refused it, or with
// "NewBackupSessionTask aborted." when the task is dropped unrun.
class NewBackupSessionTask final : public AppBackup::Concurrency::Task, public Async::Job {
 public:
  // The response and the action handler are kept as references, so both must outlive the task;
  // everything else is held by value or shared ownership.
  NewBackupSessionTask(std::string archiveId, int apiVersion, BackupTypeParameters type,
                       std::shared_ptr<SessionManager> manager, std::shared_ptr<Session> session,
                       std::shared_ptr<ArchiveServer::Tracer> tracer, std::string accessToken,
                       std::unique_ptr<Response>& response, Async::ActionHandler& handler)
      : archiveId_(std::move(archiveId)),
        apiVersion_(apiVersion),
        type_(type),
        manager_(std::move(manager)),
        session_(std::move(session)),
        tracer_(std::move(tracer)),
        accessToken_(std::move(accessToken)),
        response_(response),
        handler_(handler) {}

  // The exchange claims the completion, so the abort is reported only if neither DoExecute nor
  // MarkCompleted set the flag before. It runs on whichever thread drops the last reference to the
  // task.
  ~NewBackupSessionTask() override {
    if (completed_.exchange(true)) return;
    handler_.OnComplete(Common::Error(kErrorOpenSession, "NewBackupSessionTask aborted.",
                                      ERROR_LOCATION_AT("~NewBackupSessionTask", 1)));
  }

  // Once queued the task cannot be cancelled: it always answers.
  void Cancel() override {}

  // The queue refused the task; the caller answers the request.
  void MarkCompleted() { completed_ = true; }

 protected:
  // Turns a Common::Error into the request's answer instead of letting it reach the queue. An
  // exception of another type passes through with the flag still unset, which leaves the answer to
  // the destructor.
  bool DoExecute() override {
    Common::Error error;
    try {
      HandleNewBackupSession();
    } catch (const Common::Error& caught) {
      error = caught;
    }
    // Set before the answer is given, so that the destructor cannot signal the handler a second
    // time, even if CompleteRequest throws.
    completed_ = true;
    CompleteRequest(error, *tracer_, response_, handler_);
    return true;
  }

 private:
  // Refusals set response_ and return, so DoExecute completes them with an empty error; failures
  // are thrown and completed with the error caught there.
  void HandleNewBackupSession() {
    const Common::UString archive = IdToWide(archiveId_);
    bool passwordRequired = false;
    // Access is checked before anything is closed or counted, so a request without the right token
    // leaves a running backup as it is.
    const std::shared_ptr<ArchiveServer::ReadWriteArchiver> open =
        session_->FindUnlockedReadWriteArchiver(archive, accessToken_, passwordRequired);
    if (passwordRequired) {
      response_ = MakeArchiveEncryptedResponse(archiveId_);
      return;
    }
    manager_->GetStatistics().GetCurrent()->StartBackupSession(type_.incremental ? kIncrementalBackup : kFullBackup,
                                                               session_->GetId());
    // An unfinished backup with changes is closed without commit, and a new one starts in its
    // place. An open archiver without changes is not closed here.
    if (open && open->IsModified()) {
      tracer_->Trace(Common::kTraceWarning, kFacility, "Archive %s already contains not closed backup. Reopening...",
                     archiveId_.c_str());
      session_->CloseReadWriteArchiver(archive, false);
    }
    tracer_->Trace(Common::kTraceInformation, kFacility, "Creating write archive session %s.", archiveId_.c_str());
    session_->CloseReadArchiver(archive, Common::UString());
    session_->EnsureWriteArchiverCreated(archive, type_.inherit, apiVersion_);
    tracer_->Trace(Common::kTraceInformation, kFacility, "Write archive session %s created.", archiveId_.c_str());

    // The first lookup may have found no archiver and so had none to check the token against. The
    // check is repeated now that one has been made.
    const std::shared_ptr<ArchiveServer::ReadWriteArchiver> archiver =
        session_->FindUnlockedReadWriteArchiver(archive, accessToken_, passwordRequired);
    if (passwordRequired) {
      // Made for this request only: a refused request leaves none behind.
      session_->CloseReadWriteArchiver(archive, false);
      response_ = MakeArchiveEncryptedResponse(archiveId_);
      return;
    }
    // No archiver although no password is asked for: the answer is 410, as for a commit without a
    // started backup.
    if (!archiver) {
      response_ = AnswerFailure(410, MakeBackupNotStartedError(ERROR_LOCATION_AT("HandleNewBackupSession", 1)),
                                {tracer_.get()});
      return;
    }
    ArchiveServer::SliceInfo slice;
    // The id of the opened slice is what the client gets as the backup's id, so there is no useful
    // answer without one. The error thrown here is caught in DoExecute.
    if (!archiver->FindOpenedSlice(slice)) {
      Common::ThrowError(
          Common::Error(kErrorSliceAbsent, "Current slice is absent", ERROR_LOCATION_AT("HandleNewBackupSession", 2)));
    }
    // For slice 5 the data is {"id":5}, accompanied by the backup's links and a relative "commit"
    // link. The API version decides how the resource is written out.
    Hypermedia::Resource resource;
    resource.data = Json::Value(Json::objectValue);
    resource.data["id"] = Json::UInt64(slice.id);
    AddBackupLinks("", archiveId_, slice.id, resource);
    resource.AddLink("commit", "commit");
    Json::Value answer;
    Hypermedia::SerializeResource(apiVersion_, resource, answer);
    response_ = MakeJsonResponse(answer);
  }

  const std::string archiveId_;
  const int apiVersion_;
  const BackupTypeParameters type_;
  const std::shared_ptr<SessionManager> manager_;
  const std::shared_ptr<Session> session_;
  const std::shared_ptr<ArchiveServer::Tracer> tracer_;
  const std::string accessToken_;
  std::unique_ptr<Response>& response_;
  Async::ActionHandler& handler_;
  // Atomic because the queue, the handler's caller and the last owner of the task may be on
  // different threads.
  std::atomic<bool> completed_{false};
};

class NewBackupSessionHandler final : public Mobile::SessionRequestHandler {
 public:
  // The base class is initialised before the members, so it gets its copy of the pointer before
  // the move empties the parameter.
  NewBackupSessionHandler(std::shared_ptr<SessionManager> manager, std::unique_ptr<UrlProcessor> extractor)
      : SessionRequestHandler(manager, "NewBackupSessionHandler"),
        manager_(std::move(manager)),
        extractor_(std::move(extractor)) {}

  // Does the checks that need the request itself, because the request is destroyed when this
  // method returns; the task gets only the values taken from it.
  std::shared_ptr<Async::Job> Handle(std::unique_ptr<Request> request, const std::shared_ptr<Session>& session,
                                     const std::shared_ptr<ArchiveServer::Tracer>& tracer,
                                     std::unique_ptr<Response>& response, Async::ActionHandler& handler) override {
    // A bad body throws out of Handle before any task exists. It is read first, so a request with
    // both a bad body and a bad archive id fails for its body.
    const BackupTypeParameters type = GetBackupTypeParameters(*request);
    const std::string archiveId = extractor_->Process(*request);
    if (!IsValidArchiveId(archiveId)) {
      return ReplyFailure(400, MakeInvalidArchiveIdError(ERROR_LOCATION_AT("Handle", 1)), {tracer.get()}, response,
                          handler);
    }
    const int version = GetApiVersion(request->GetUri().GetPath().Path);
    if (!ArchiveServer::IsServedApiVersion(version)) {
      // A version without a scheme could neither hold an item nor describe
      // the backup: it is answered as every read under it is, and nothing is
      // opened or closed.
      return ReplyFailure(404, MakeEmptyJsonError(ERROR_LOCATION_AT("Handle", 2)), {tracer.get()}, response, handler);
    }
    const std::string accessToken = Mobile::GetArchiveAccessToken(request->GetHeaders());
    auto task = std::make_shared<NewBackupSessionTask>(archiveId, version, type, manager_, session, tracer, accessToken,
                                                       response, handler);
    try {
      session->ScheduleArchiveTask(archiveId, task);
    } catch (...) {
      // The exception tells the caller to answer. Without the mark, dropping the task would also
      // report it as aborted, and the request would be completed twice.
      task->MarkCompleted();
      throw;
    }
    // The returned job shares ownership of the task, so an unrun task reports its abort only after
    // this reference is gone too.
    return task;
  }

 private:
  const std::shared_ptr<SessionManager> manager_;
  const std::unique_ptr<UrlProcessor> extractor_;
};

// Runs on the archive's action queue, after the requests of the archive
// queued before it (the uploads of the backup among them).
class CommitSessionHandler final : public Mobile::ArchiveRequestHandler {
 public:
  CommitSessionHandler(std::shared_ptr<SessionManager> manager, std::unique_ptr<UrlProcessor> extractor)
      : ArchiveRequestHandler(manager, "CommitSessionHandler"),
        manager_(std::move(manager)),
        extractor_(std::move(extractor)) {}

  std::uint64_t GetRequestSize(Request& request) override { return BodySize(request); }
  std::string GetArchiveId(const Request& request) override { return extractor_->Process(request); }

  // Works synchronously: once the archive id has passed, each normal return comes after OnComplete
  // and gives null, as no job is left to wait for.
  std::shared_ptr<Async::Job> Handle(const std::shared_ptr<Request>& /*request*/,
                                     const std::shared_ptr<Session>& session, const std::string& archiveId,
                                     const std::shared_ptr<ArchiveServer::Tracer>& tracer,
                                     std::unique_ptr<Response>& response, Async::ActionHandler& handler) override {
    tracer->Trace(Common::kTraceInformation, kFacility, "Archive: %s.", archiveId.c_str());
    if (!IsValidArchiveId(archiveId)) {
      return ReplyFailureAsNotFound(400, MakeInvalidArchiveIdError(ERROR_LOCATION_AT("Handle", 1)), {tracer.get()},
                                    ERROR_LOCATION_AT("Handle", 2), response, handler);
    }
    const Common::UString archive = IdToWide(archiveId);
    // Done before the write archiver is looked up, so the read archiver is closed even when the
    // answer is 410.
    session->CloseReadArchiver(archive, Common::UString());
    tracer->Trace(Common::kTraceInformation, kFacility, "Read-only backup session has been closed.");
    // A backup that was never started and one already committed look the same here, and both get
    // 410.
    if (!session->FindReadWriteArchiver(archive)) {
      tracer->Trace(Common::kTraceWarning, kFacility, "Backup session not started. It may be already committed.");
      response = MakeEmptyResponse(410);
      handler.OnComplete(MakeFileNotFoundError(ERROR_LOCATION_AT("Handle", 3)));
      return nullptr;
    }
    tracer->Trace(Common::kTraceInformation, kFacility, "Backup session found.");
    Statistics::Snapshot& statistics = *manager_->GetStatistics().GetCurrent();
    try {
      // The true flag commits, where the task above passes false to drop a backup. A Common::Error
      // becomes a 500, counts the backup as failed and goes on to the action handler; other
      // exceptions leave this method.
      session->CloseReadWriteArchiver(archive, true);
    } catch (const Common::Error& error) {
      response = AnswerFailure(500, error, {tracer.get()});
      statistics.FailBackupSession(session->GetId());
      handler.OnComplete(error);
      return nullptr;
    }
    response = MakeEmptyResponse(204);
    tracer->Trace(Common::kTraceInformation, kFacility, "Backup session has been closed.");
    // Counted only after the close has returned without an error, so a backup is recorded as
    // either failed or completed, not both.
    statistics.CompleteBackupSession(session->GetId());
    handler.OnComplete(Common::NoError);
    return nullptr;
  }

 private:
  const std::shared_ptr<SessionManager> manager_;
  const std::unique_ptr<UrlProcessor> extractor_;
};

}  // namespace

// The handler classes are local to this source, so callers get them through the base type. The
// caller owns the handler, which in turn owns the extractor that reads the archive id from the
// request.
std::unique_ptr<Server::RequestHandler> CreateNewBackupSessionHandler(std::shared_ptr<SessionManager> manager,
                                                                      std::unique_ptr<UrlProcessor> extractor) {
  return std::make_unique<NewBackupSessionHandler>(std::move(manager), std::move(extractor));
}

std::unique_ptr<Server::RequestHandler> CreateCommitSessionHandler(std::shared_ptr<SessionManager> manager,
                                                                   std::unique_ptr<UrlProcessor> extractor) {
  return std::make_unique<CommitSessionHandler>(std::move(manager), std::move(extractor));
}

}  // namespace Http
