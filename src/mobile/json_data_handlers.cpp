/*
 * Serves the items of a backup under "/backups/<id>/data/<path>/": one handler reads them, the
 * other writes them. Both cut the id and the item path out of the URL, get an archiver from the
 * session with the request's access token, and let the archive's scheme say what type of item the
 * path names. That type selects the reader, writer or binary task that does the work. Reads go to
 * any stored slice, while writes need a backup that is open. Outcomes are counted in the session's
 * statistics where it has any.
 */
#include "mobile/json_data_handlers.h"

#include <json/json.h>

#include <optional>
#include <string>
#include <utility>

#include <map>
#include "archive/archive_scheme.h"
#include "archive/object_mapping.h"
#include "archive/read_write_archiver.h"
#include "common/date_time.h"
#include "common/text_parse.h"
#include "common/utf8.h"
#include "http/error_response.h"
#include "http/handler_failure.h"
#include "http/hypermedia_serializer.h"
#include "http/json_response.h"
#include "http/json_text.h"
#include "http/method.h"
#include "http/multi_method_handler.h"
#include "http/request_handler_utils.h"
#include "http/request_utils.h"
#include "http/session_request_handler.h"
#include "http/statistics.h"
#include "http/url_processor.h"
#include "mobile/archive_handler_utils.h"
#include "mobile/binary_download.h"
#include "mobile/binary_pieces.h"
#include "mobile/binary_upload_readers.h"
#include "mobile/blob_attributes.h"
#include "mobile/chunks.h"
#include "mobile/device_metadata.h"
#include "mobile/json_readers.h"
#include "mobile/json_writers.h"

namespace ArchiveServer::Handlers {
namespace {

constexpr int kTraceKind = 0x2A0;
constexpr std::uint32_t kErrorUnknownItemType = 0x2A00040;

// Where the browse handler's refusals that complete as not found are made.
const Common::ErrorLocation kBrowseRefusalSite = ERROR_LOCATION_AT("Handle", __LINE__);

std::string Query(const Http::Request& request, const char* name) {
  return Http::GetQueryParameter(request.GetUri().GetQueryFields(), name);
}

// For "/backups/a.3/data/mobile/device/" the first extractor gives "a.3" and the second the part
// after "/data/". Copies of this struct share the same two extractors.
struct Extractors {
  std::shared_ptr<Http::UrlProcessor> backupId = std::make_shared<Http::ArchiveIdExtractor>("/backups/", "/data/");
  std::shared_ptr<Http::UrlProcessor> itemPath = std::make_shared<Http::PrefixPathExtractor>("/data/");
};

// The route demands a slash at the end of the URL, but the scheme is asked for the path without
// it.
std::string ItemPath(const Extractors& extractors, const Http::Request& request) {
  std::string path = extractors.itemPath->Process(request);
  Http::RemoveTrailingSlash(path);
  return path;
}

// Picks the reader for an item that is not binary. Binaries are taken out by the browse handler
// beforehand, and one that came here would end in the default branch as an unknown type.
std::shared_ptr<JsonReader> GetJsonReader(const SchemeItem& item, const Http::Request& request) {
  switch (item.Type) {
    case OBJECT_TYPE_DEVICE: return CreateFirstJsonReader();
    case OBJECT_TYPE_JSON: return CreateJsonItemReader();
    case OBJECT_TYPE_CHUNKS: return CreateChunksListReader();
    case OBJECT_TYPE_COLLECTION:
      // "as_list" counts only together with "recursive=true"; alone it is ignored and the plain
      // list is read. The texts are compared exactly, so "True" or "1" does not switch either of
      // them on.
      if (Query(request, "recursive") != "true") return CreateJsonListReader(request);
      if (Query(request, "as_list") != "true") return CreateRecursiveJsonTreeReader(request);
      return CreateRecursiveJsonListReader(request);
    default:
      throw Common::Error(kErrorUnknownItemType,
                          "Unknown item type '" + std::to_string(static_cast<int>(item.Type)) + "' in scheme",
                          ERROR_LOCATION_AT("GetJsonReader", __LINE__));
  }
}

// Null, {} and [] are empty. A scalar is not, even 0 or "", because size has a meaning here only
// for arrays and objects.
bool IsEmptyDocument(const Json::Value& document) {
  return document.isNull() || ((document.isArray() || document.isObject()) && document.empty());
}

// Reads for GET and HEAD. A binary is answered by a task that opens its stream; anything else
// becomes one JSON document, built on the calling thread. The handler itself holds just the
// extractors, and whatever belongs to a request lives in Handle.
class JsonBrowseHandler final : public Http::Mobile::ArchiveRequestHandler {
 public:
  JsonBrowseHandler(std::shared_ptr<Http::SessionManager> manager, Extractors extractors)
      : ArchiveRequestHandler(std::move(manager), "JsonBrowseHandler"), extractors_(std::move(extractors)) {}

  std::uint64_t GetRequestSize(Http::Request& request) override {
    return request.GetBody() != nullptr ? request.GetBody()->GetSize() : 0;
  }
  // Drops the slice number, so "a.3" gives "a". Handle parses the number from the full text again.
  std::string GetArchiveId(const Http::Request& request) override {
    return Http::GetBaseName(extractors_.backupId->Process(request));
  }

  std::shared_ptr<Http::Async::Job> Handle(const std::shared_ptr<Http::Request>& request,
                                           const std::shared_ptr<Http::Session>& session, const std::string& archiveId,
                                           const std::shared_ptr<ArchiveServer::Tracer>& tracer,
                                           std::unique_ptr<Http::Response>& response,
                                           Http::Async::ActionHandler& handler) override {
    // Taken first, since both the times in the statistics and the expiry check in ReadJson count
    // from here.
    const std::int64_t start = GetSystemTimeMs();
    const std::string backupId = extractors_.backupId->Process(*request);
    const std::int64_t slice = Http::ParseSliceNumber(backupId);
    const std::string itemPath = ItemPath(extractors_, *request);
    std::shared_ptr<Http::Statistics::Requests> counters = Counters(*session, itemPath);
    // Reads the clock at each call, so every exit reports the time spent up to that point.
    auto elapsed = [&] { return static_cast<double>(GetSystemTimeMs() - start); };
    tracer->Trace(Common::kTraceDebug, kTraceKind, "Archive: %s; Path: %s.", archiveId.c_str(), itemPath.c_str());
    if (archiveId.empty()) {
      return Http::ReplyFailureAsNotFound(404, Http::MakeInvalidArchiveIdError(ERROR_LOCATION_AT("Handle", __LINE__)),
                                          {tracer.get(), counters, elapsed()}, kBrowseRefusalSite, response, handler);
    }
    bool passwordRequired = false;
    std::shared_ptr<ReadArchiver> archiver = session->GetUnlockedReadArchiver(
        Http::IdToWide(archiveId), Http::Mobile::GetArchiveAccessToken(request->GetHeaders()), passwordRequired);
    // A missing archiver gets the same answer as a refused password, and nothing below has to
    // check for null.
    if (passwordRequired || !archiver) {
      return Http::ReplyArchiveEncrypted(archiveId, response, handler);
    }
    tracer->Trace(Common::kTraceDebug, kTraceKind, "Backup session found.");
    // The few reads that find and open a binary share one snapshot of the
    // archive. They run on this thread and wait for nothing: the answer is
    // handed on last. A body of one piece is read in the same snapshot, here
    // when the archive's queue is idle (else by a task on it); a longer body
    // is read afterwards by tasks on the queue. A listing reads as long as its
    // page is, so it takes no hold here, which would keep a commit of the
    // archive waiting meanwhile: it holds its reads in short runs of objects.
    HeldReads heldReads = archiver->HoldReads();
    // Changes include deletions, so "show_changes=true" turns on showDeleted whatever
    // "show_deleted" says.
    const bool showChanges = Query(*request, "show_changes") == "true";
    const bool showDeleted = showChanges || Query(*request, "show_deleted") == "true";
    SchemeItem item;
    archiver->GetScheme(static_cast<std::uint64_t>(slice))->GetItemContent(itemPath, item);

    // Takes the addresses of the response slot and the handler, not copies, so both must stay
    // alive until the task has completed the request.
    BinaryRequestContext context{tracer, start, counters, &response, &handler};
    std::unique_ptr<AppBackup::Concurrency::Task> task;
    if (item.Type == OBJECT_TYPE_BINARY) {
      // Read while the hold is in place, so the content type and file name belong to the same
      // state of the archive as the stream opened below.
      BlobAttributes attributes = GetBlobAttributes(archiver, itemPath, showDeleted, slice);
      StreamRanges ranges;
      GetByteRangesFromRequest(request->GetUri().GetQueryFields(), ranges);
      std::optional<std::string> rangeHeader;
      std::string value;
      // Ranges in the query win. The Range header is looked at only when the query names none, and
      // it is passed on as text for the task to interpret.
      if (ranges.empty() && request->GetHeaders().TryGet("Range", value)) rangeHeader = value;
      BinaryStreamOpener opener = MakeArchivedBinaryOpener(archiver, item, itemPath, slice, showDeleted, tracer);
      // HEAD gets a task that has the opener and the context but no ranges, file name or
      // scheduler, which only a download needs.
      if (request->GetMethod() == Http::kMethodHead) {
        task = CreateQueryBinaryTask(std::move(opener), context);
      } else {
        task = CreateDownloadBinaryTask(
            std::move(opener),
            {attributes.contentType, attributes.fileName, std::move(ranges), std::move(rangeHeader),
             std::shared_ptr<Http::InTaskScheduler>(session->GetInTaskScheduler(archiveId))},
            context);
      }
    } else {
      // Assigning an empty value gives up the hold that was needed to find out the item's type.
      heldReads = HeldReads();
      try {
        // HEAD is served for binaries only. Any other item gets an empty 400, is counted as a
        // failure and completes as a file that was not found.
        if (request->GetMethod() == Http::kMethodHead) {
          response = Http::MakeEmptyResponse(400);
          counters->AddFailure(elapsed(), Common::Error());
          handler.OnComplete(Http::MakeFileNotFoundError(kBrowseRefusalSite));
          return nullptr;
        }
        // An item type without a reader throws here and is answered with 400 by the catch below.
        // Errors met while reading are answered inside ReadJson and do not get that far.
        std::shared_ptr<JsonReader> reader = GetJsonReader(item, *request);
        ReadJson(Http::GetApiVersion(request->GetUri().GetPath().Path), archiver, itemPath, slice, showDeleted,
                 showChanges, reader, start, counters, *tracer, response, handler);
        return nullptr;
      } catch (const Common::Error& error) {
        return Http::ReplyFailureAsNotFound(400, error, {tracer.get(), counters, elapsed()}, kBrowseRefusalSite,
                                            response, handler);
      }
    }
    // The hold is still in scope, so the task starts within it; it ends when this method returns.
    task->Execute();
    return nullptr;
  }

 private:
  // A session without statistics gets a fresh set of counters that nobody else sees, so callers
  // can count without checking for null.
  static std::shared_ptr<Http::Statistics::Requests> Counters(Http::Session& session, const std::string& path) {
    Http::Statistics::Snapshot* snapshot = session.GetStatistics();
    if (snapshot != nullptr) {
      return snapshot->GetRequests(Http::Statistics::kOperationRestore, Http::Statistics::GetItemType(path));
    }
    return std::make_shared<Http::Statistics::Requests>(std::make_shared<Common::Mutex>());
  }

  // Reads the JSON document and answers it (200) or the failure (404, or 503
  // when the work started too late).
  static void ReadJson(int apiVersion, const std::shared_ptr<ReadArchiver>& archiver, const std::string& itemPath,
                       std::int64_t slice, bool showDeleted, bool showChanges,
                       const std::shared_ptr<JsonReader>& reader, std::int64_t start,
                       const std::shared_ptr<Http::Statistics::Requests>& counters, ArchiveServer::Tracer& tracer,
                       std::unique_ptr<Http::Response>& response, Http::Async::ActionHandler& handler) {
    tracer.Trace(Common::kTraceDebug, kTraceKind, "ReadJsonTask started, query=%s.", itemPath.c_str());
    const auto elapsed = [&] { return static_cast<double>(GetSystemTimeMs() - start); };
    // Measured from the start of Handle. A request exactly at the limit is still served, as only a
    // longer wait counts as expired, and nothing has been read by then.
    if (GetSystemTimeMs() - start > kBinaryRequestExpiryMs) {
      tracer.Trace(Common::kTraceWarning, kTraceKind, "The request has expired.");
      Common::Error error(1, "The request has expired.", ERROR_LOCATION_AT("DoExecute", __LINE__));
      response = Http::MakeEmptyResponse(503);
      counters->AddFailure(elapsed(), error);
      handler.OnComplete(error);
      return;
    }
    Json::Value document;
    try {
      JsonReadContext context;
      context.archiver = archiver;
      context.slice = slice;
      context.showDeleted = showDeleted;
      context.showChanges = showChanges;
      // The scheme belongs to the slice, so the item is looked up in the scheme of the very backup
      // that is read.
      context.scheme = archiver->GetScheme(static_cast<std::uint64_t>(slice));
      context.scheme->GetItemContent(itemPath, context.item);
      context.path = itemPath;
      Http::Hypermedia::ResourcePage page;
      reader->Read(context, page);
      Http::Hypermedia::SerializeResourcePage(apiVersion, std::move(page), document);
    } catch (const Common::Error& error) {
      // Whatever the reader or the serializer throws as a Common::Error is a 404 here, unlike the
      // 400 for an item that has no reader.
      Http::ReplyFailure(404, error, {&tracer, counters, elapsed()}, response, handler);
      return;
    }
    // Reading can succeed and still find nothing. An empty list is therefore answered as an error,
    // not as 200 with "[]".
    if (IsEmptyDocument(document)) {
      Http::ReplyFailure(404, Http::MakeEmptyJsonError(ERROR_LOCATION_AT("DoExecute", __LINE__)),
                         {&tracer, counters, elapsed()}, response, handler);
      return;
    }
    const std::string text = Http::WriteCompactEscapedJson(document);
    auto answer = std::make_unique<Http::SimpleResponse>(200);
    answer->GetHeaders().Set("Content-Type", "application/json");
    answer->SetBody(std::make_unique<Http::StringBody>(text));
    // Counts the bytes of the JSON text as sent in the body, not the size of the stored objects.
    counters->AddSuccess(elapsed(), text.size());
    // The slot must be filled before OnComplete, which tells the other side that the answer is
    // there.
    response = std::move(answer);
    handler.OnComplete(Common::Error());
  }

  Extractors extractors_;
};

constexpr std::uint32_t kErrorUnknownAction = 0x2A00003;
constexpr std::uint32_t kErrorBackupItem = 0x2A0002D;
constexpr std::uint32_t kErrorTruncateSize = 0x2A0004A;
// These three share one number space with the kBackup values in BackupCommandInfo, so each must
// differ from all of those. Handle, WriteJson and WriteBinary each pick out the ones they carry
// out themselves.
constexpr std::uint32_t kCommandMakeLink = 6;
constexpr std::uint32_t kCommandBatchRead = 7;
constexpr std::uint32_t kCommandTruncate = 8;

// The name is used for the trace line alone; decisions go by the number.
struct BackupCommandInfo {
  std::uint32_t command;
  const char* traceName;
};

// Without an "action" the request stores data: "inherit=1" selects the link command, anything else
// the put command. With an action, "inherit" is not looked at.
BackupCommandInfo GetBackupCommand(const Http::Request& request) {
  const std::string action = Query(request, "action");
  if (action.empty()) {
    return Query(request, "inherit") == "1" ? BackupCommandInfo{kBackupLink, "Link"}
                                            : BackupCommandInfo{kBackupPut, "Add"};
  }
  // Built at the first call and only read afterwards, so requests on several threads can share it.
  static const std::map<std::string, BackupCommandInfo> kCommands = {
      {"update", {kBackupUpdate, "Update"}},          {"delete", {kBackupDelete, "Delete"}},
      {"complete", {kBackupComplete, "Complete"}},    {"make_link", {kCommandMakeLink, "MakeLink"}},
      {"get_by_ids", {kCommandBatchRead, "Unknown"}}, {"truncate", {kCommandTruncate, "Unknown"}},
  };
  auto found = kCommands.find(action);
  if (found == kCommands.end()) {
    throw Common::Error(kErrorUnknownAction, "Unknown action", ERROR_LOCATION_AT("GetBackupCommand", __LINE__));
  }
  return found->second;
}

// Only null means that there is nothing to say and gives 204. An empty array is still a document
// and goes out as 200 with "[]".
std::unique_ptr<Http::Response> JsonAnswer(const Json::Value& document) {
  if (document.isNull()) return Http::MakeEmptyResponse(204);
  auto answer = std::make_unique<Http::SimpleResponse>(200);
  answer->SetBody(std::make_unique<Http::StringBody>(Http::WriteCompactEscapedJson(document)));
  return answer;
}

// Maps an error met while writing to a status. The checks run from top to bottom and the first
// code found decides, so an error that carries both kErrorRangeBeyondBinary and
// kErrorArchiveLocked is a 400, not a 503. A code that is not listed gives 500.
std::uint16_t BackupFailureStatus(const Common::Error& error) {
  if (error.Find(kErrorRangeBeyondBinary).IsFailure()) return 400;
  if (error.Find(kErrorBinaryIncomplete).IsFailure()) return 409;
  if (error.Find(0x2A00031).IsFailure()) return 410;
  if (error.Find(Http::kErrorBackupQueueOverflow).IsFailure()) return 503;
  if (error.Find(Http::kErrorArchiveLocked).IsFailure()) return 503;
  if (error.Find(0x2A00017).IsFailure()) return 400;
  return 500;
}

// Writes for POST and PUT, and also serves the batch read, which arrives with a JSON body. It
// answers by returning the response instead of filling a slot. Refusals are made before data is
// stored wherever the request alone shows the fault.
class JsonBackupHandler final : public Http::Mobile::ArchiveSyncRequestHandler {
 public:
  JsonBackupHandler(std::shared_ptr<Http::SessionManager> manager, Extractors extractors)
      : ArchiveSyncRequestHandler(std::move(manager), "JsonBackupHandler"), extractors_(std::move(extractors)) {}

  std::uint64_t GetRequestSize(Http::Request& request) override {
    return request.GetBody() != nullptr ? request.GetBody()->GetSize() : 0;
  }
  // Keeps the slice number, unlike the browse handler: Handle gets "a.3" and HandleBatchRead
  // splits it where it needs the parts.
  std::string GetArchiveId(const Http::Request& request) override { return extractors_.backupId->Process(request); }

  std::unique_ptr<Http::Response> Handle(Http::Request& request, Http::Session& session, const std::string& archiveId,
                                         ArchiveServer::Tracer& tracer) override {
    const std::int64_t start = GetSystemTimeMs();
    const std::string itemPath = ItemPath(extractors_, request);
    const auto elapsed = [&] { return static_cast<double>(GetSystemTimeMs() - start); };
    // Runs ahead of the try block, so the error for an unknown action leaves Handle as an
    // exception.
    const BackupCommandInfo command = GetBackupCommand(request);
    tracer.Trace(Common::kTraceDebug, kTraceKind, "Archive: %s; Path: %s; Backup command: %s", archiveId.c_str(),
                 itemPath.c_str(), command.traceName);
    // The failures of a backup command are counted as backups.
    const auto notes = [&] {
      // Built only when a failure is answered, so the counters are not looked up in vain and the
      // time is that of the failure.
      return Http::FailureNotes{&tracer, Counters(session, Http::Statistics::kOperationBackup, itemPath), elapsed()};
    };
    if (archiveId.empty()) {
      return Http::AnswerFailure(
          400,
          Common::Error(Http::kErrorInvalidArchiveId, "Archive ID is empty.", ERROR_LOCATION_AT("Handle", __LINE__)),
          notes());
    }
    // Branches off before the write archiver is sought, because a batch read works on stored data
    // and needs no open backup.
    if (command.command == kCommandBatchRead) {
      return HandleBatchRead(request, session, archiveId, itemPath, tracer, start);
    }
    bool passwordRequired = false;
    std::shared_ptr<ReadWriteArchiver> archiver = session.FindUnlockedReadWriteArchiver(
        Http::IdToWide(archiveId), Http::Mobile::GetArchiveAccessToken(request.GetHeaders()), passwordRequired);
    if (passwordRequired) return Http::MakeArchiveEncryptedResponse(archiveId);
    // A backup is written only through its scheme; one without is no backup
    // that can take data.
    std::shared_ptr<ArchiveScheme> scheme = archiver ? archiver->GetBackupScheme() : nullptr;
    // Null covers two cases, no open backup and an open one without a scheme; both are answered
    // with 410.
    if (!scheme) {
      return Http::AnswerFailure(410, Http::MakeBackupNotStartedError(ERROR_LOCATION_AT("Handle", __LINE__)), notes());
    }
    tracer.Trace(Common::kTraceDebug, kTraceKind, "Backup session found.");
    SchemeItem item;
    scheme->GetItemContent(itemPath, item);
    try {
      if (command.command == kBackupComplete) {
        // Checked before anything is written: a refused complete writes
        // nothing.
        Json::Value body;
        // A body that does not parse counts as none here, so completing without a body is allowed.
        // For a single JSON item the path already names the object, and the body is not read at
        // all.
        if (item.Type != OBJECT_TYPE_JSON && !Http::ParseJsonBody(request, body)) body = Json::Value();
        // Refuses by throwing, and the catch below turns the error into its status.
        CheckObjectsCompletable(*archiver, *scheme, itemPath, item, body);
      }
      // Completing a single object needs no content, so an empty resource is passed. For other
      // item types the command goes on to the switch with its body.
      if (command.command == kBackupComplete && item.Type == OBJECT_TYPE_JSON) {
        Http::Hypermedia::Resource resource;
        Scheme::PutJson(*archiver, itemPath, kBackupComplete, resource);
        return Http::MakeEmptyResponse(204);
      }
      switch (item.Type) {
        case OBJECT_TYPE_DEVICE:
        case OBJECT_TYPE_COLLECTION:
        case OBJECT_TYPE_JSON:
        case OBJECT_TYPE_CHUNKS:
          return WriteJson(request, item, command.command, itemPath, archiver, session, tracer, start);
        case OBJECT_TYPE_BINARY: return WriteBinary(request, item, itemPath, command.command, *archiver, *scheme);
        default:
          throw Common::Error(kErrorUnknownItemType,
                              "Unknown item type '" + std::to_string(static_cast<int>(item.Type)) + "' in scheme",
                              ERROR_LOCATION_AT("Handle", __LINE__));
      }
    } catch (const Common::Error& error) {
      // The general message goes to the trace only. The status and the body come from the original
      // error, so the client learns the actual cause.
      Common::Error wrapper(kErrorBackupItem, "Failed to backup item.", ERROR_LOCATION_AT("Handle", __LINE__));
      tracer.TraceError(Common::kTraceError, wrapper, nullptr);
      return Http::AnswerFailure(BackupFailureStatus(error), error, notes());
    }
  }

 private:
  static std::shared_ptr<Http::Statistics::Requests> Counters(Http::Session& session, int operation,
                                                              const std::string& path) {
    Http::Statistics::Snapshot* snapshot = session.GetStatistics();
    if (snapshot != nullptr) return snapshot->GetRequests(operation, Http::Statistics::GetItemType(path));
    return std::make_shared<Http::Statistics::Requests>(std::make_shared<Common::Mutex>());
  }

  // Stores a JSON body under the item path. The order matters: the body is parsed, checked against
  // the scheme and its collection's owner looked for before the link, the device name or any
  // object is written, so a refusal at those steps leaves the backup unchanged.
  std::unique_ptr<Http::Response> WriteJson(Http::Request& request, const SchemeItem& item, std::uint32_t command,
                                            const std::string& itemPath,
                                            const std::shared_ptr<ReadWriteArchiver>& archiver, Http::Session& session,
                                            ArchiveServer::Tracer& tracer, std::int64_t start) {
    // A body the item cannot take is the client's fault: 400.
    const auto refuse = [&](const Common::Error& error) {
      return Http::AnswerFailure(400, error,
                                 {&tracer, Counters(session, Http::Statistics::kOperationBackup, itemPath),
                                  static_cast<double>(GetSystemTimeMs() - start)});
    };
    const auto refuseBody = [&](int line) {
      // The caller's line goes into the error's location, which tells apart the two places that
      // refuse a body with the same message.
      return refuse(Http::MakeUnreadableJsonBodyError(ERROR_LOCATION_AT("Handle", line)));
    };
    Json::Value body;
    if (!Http::ParseJsonBody(request, body)) return refuseBody(__LINE__);
    tracer.Trace(Common::kTraceDebug, kTraceKind, "JSON data has been read.");
    // An object that no listing could read back is never stored.
    try {
      // Has a try of its own so that each failure is a 400; left to Handle, an error with an
      // unlisted code would become a 500.
      Scheme::CheckJsonWrite(*archiver->GetBackupScheme(), itemPath, item, body);
    } catch (const Common::Error& error) {
      return refuse(error);
    }
    // An object goes only into a collection whose owner the backup holds.
    if (item.Type == OBJECT_TYPE_COLLECTION || item.Type == OBJECT_TYPE_JSON) {
      // A collection is its own path. For a single object the last segment is cut off, so "x/y/7"
      // is checked as "x/y".
      const std::string collectionPath =
          item.Type == OBJECT_TYPE_COLLECTION ? itemPath : itemPath.substr(0, itemPath.rfind('/'));
      // Throws past this method to Handle, which chooses the status from the error's code.
      CheckCollectionOwnerHeld(*archiver, *archiver->GetBackupScheme(), collectionPath);
    }
    // The body says what to link, so no writer is needed and there is no document to return.
    if (command == kCommandMakeLink) {
      Scheme::HardLink(*archiver, itemPath, body);
      return Http::MakeEmptyResponse(204);
    }
    if (item.Type == OBJECT_TYPE_DEVICE) {
      // The device item receives the modification tag: only an object can.
      if (!body.isObject()) return refuseBody(__LINE__);
      // Replaces a tag that the client may have sent, so the stored time is the server's own, in
      // UTC.
      body["modificationTag"] = Http::FormatIsoTime(Common::DateTime::NowUtc());
      // The archive keeps the device's name where lists read it without
      // opening a backup.
      Http::SetDeviceDisplayNameMeta(*archiver, body);
    }
    const int apiVersion = Http::GetApiVersion(request.GetUri().GetPath().Path);
    // Devices and collections share the list writer; only single objects and chunks have their
    // own.
    std::unique_ptr<JsonWriter> writer = item.Type == OBJECT_TYPE_JSON     ? CreateJsonWriterSingle()
                                         : item.Type == OBJECT_TYPE_CHUNKS ? CreateJsonWriterChunks()
                                                                           : CreateJsonWriterList();
    Http::Hypermedia::ResourcePage page;
    // The writer stores the objects and puts into the page what the client is to be told about
    // them.
    writer->Write(JsonWriteContext{item, request, command, std::string(), body, itemPath, archiver}, page);
    Json::Value document;
    Http::Hypermedia::SerializeResourcePageAsArray(apiVersion, std::move(page), document);
    Counters(session, Http::Statistics::kOperationBackup, itemPath)
        ->AddSuccess(static_cast<double>(GetSystemTimeMs() - start), 0);
    // A page that serializes to null ends as 204, anything else as 200 with the text.
    return JsonAnswer(document);
  }

  // Every binary command names an object that the open backup holds; a
  // piece stays inside the object's declared binary size and is noted as
  // written once stored.
  static std::unique_ptr<Http::Response> WriteBinary(Http::Request& request, const SchemeItem& item,
                                                     const std::string& itemPath, std::uint32_t command,
                                                     ReadWriteArchiver& archiver, const ArchiveScheme& scheme) {
    // Looked up before the command is examined, since each branch depends on it. Its properties
    // and key also give the declared size that truncating and writing are checked against.
    const BinaryOwner owner = FindBinaryOwner(archiver, scheme, itemPath);
    if (command == kCommandTruncate) {
      // A missing "size" leaves 0, which asks for an empty stream. A text that is not a decimal
      // number, such as "12x", is refused here before the stream is touched.
      std::uint64_t size = 0;
      const std::string text = Query(request, "size");
      if (!text.empty() && !Common::ParseUInt64(size, text.c_str(), 10)) {
        return Http::MakeErrorResponse(
            400, Common::Error(kErrorTruncateSize, "Truncate not possible due to bad size value format.",
                               ERROR_LOCATION_AT("Handle", __LINE__)));
      }
      // Has to come before SetStreamSize, so that a size the object's declaration does not allow
      // is refused while the stream is still intact.
      CheckTruncateSize(size, GetDeclaredBinarySize(owner.properties, owner.key));
      archiver.SetStreamSize(Common::ConvertFromUtf8(Scheme::GetBinaryItemPath(item)), item.StreamId, size);
      return Http::MakeEmptyResponse(204);
    }
    if (command == kBackupDelete) {
      // Deletes the stream alone, which is why the command passed on is kBackupDeleteStream and
      // not the one received. The null reader stands where a write would have its data.
      Scheme::BackupBinary(archiver, item, kBackupDeleteStream, CreateNullBinaryReader(item));
      return Http::MakeEmptyResponse(204);
    }
    // Worked out from the query, the length of the body and the declared size before anything is
    // stored, so a piece that does not fit is refused with the old data in place.
    const StreamRange piece = GetPieceRange(request.GetUri().GetQueryFields(), Http::GetBodySize(request),
                                            GetDeclaredBinarySize(owner.properties, owner.key));
    Scheme::BackupBinary(archiver, item, command, CreateBodyDataReader(request, item));
    // An exception from the write above skips this line, so a piece that failed is not taken for
    // written when the object is completed.
    archiver.NoteWrittenRange(Common::ConvertFromUtf8(Scheme::GetBinaryItemPath(item)), item.StreamId, piece);
    return Http::MakeEmptyResponse(204);
  }

  // Reads several objects chosen by the request body. It goes through a read archiver, as browsing
  // does, and therefore repeats the password check for that kind of archiver.
  std::unique_ptr<Http::Response> HandleBatchRead(Http::Request& request, Http::Session& session,
                                                  const std::string& archiveId, const std::string& itemPath,
                                                  ArchiveServer::Tracer& tracer, std::int64_t start) {
    // The id still has both parts here: "a.3" gives slice 3 and the archive name "a".
    const std::int64_t slice = Http::ParseSliceNumber(archiveId);
    const std::string readArchiveId = Http::GetBaseName(archiveId);
    const auto elapsed = [&] { return static_cast<double>(GetSystemTimeMs() - start); };
    bool passwordRequired = false;
    std::shared_ptr<ReadArchiver> archiver = session.GetUnlockedReadArchiver(
        Http::IdToWide(readArchiveId), Http::Mobile::GetArchiveAccessToken(request.GetHeaders()), passwordRequired);
    if (passwordRequired || !archiver) return Http::MakeArchiveEncryptedResponse(readArchiveId);
    Json::Value body;
    if (!Http::ParseJsonBody(request, body)) {
      return Http::AnswerFailure(
          400, Http::MakeUnreadableJsonBodyError(ERROR_LOCATION_AT("HandleBatchReadCommand", __LINE__)),
          {&tracer, Counters(session, Http::Statistics::kOperationRestore, itemPath), elapsed()});
    }
    tracer.Trace(Common::kTraceDebug, kTraceKind, "Backup session found.");
    const bool showChanges = Query(request, "show_changes") == "true";
    Json::Value document;
    try {
      // Created inside the try, so an error raised over the content of the body is answered below
      // like one met while reading.
      std::shared_ptr<JsonReader> reader = CreateJsonBatchReader(body);
      JsonReadContext context;
      context.archiver = archiver;
      context.slice = slice;
      context.showChanges = showChanges;
      // As in browsing, asking for changes brings in deleted objects too.
      context.showDeleted = showChanges || Query(request, "show_deleted") == "true";
      context.scheme = archiver->GetScheme(static_cast<std::uint64_t>(slice));
      context.scheme->GetItemContent(itemPath, context.item);
      context.path = itemPath;
      context.existingOnly = Query(request, "existing_only") == "true";
      Http::Hypermedia::ResourcePage page;
      reader->Read(context, page);
      Http::Hypermedia::SerializeResourcePage(Http::GetApiVersion(request.GetUri().GetPath().Path), page, document);
    } catch (const Common::Error& error) {
      tracer.TraceError(Common::kTraceError, error, nullptr);
      // An absent slice or item gives a bare 404. Other errors are put down to the request and
      // returned as 400 with their details.
      if (error.Find(Http::kErrorSliceAbsent).IsFailure() || error.Find(Http::kErrorItemNotFound).IsFailure()) {
        return Http::MakeEmptyResponse(404);
      }
      return Http::MakeErrorResponse(400, error);
    }
    Counters(session, Http::Statistics::kOperationBackup, itemPath)->AddSuccess(elapsed(), 0);
    // Unlike browsing, a result with no objects is not an error here: null gives 204 and an empty
    // array gives 200.
    return JsonAnswer(document);
  }

  Extractors extractors_;
};

}  // namespace

// Makes the read handler on its own, for a caller that wants it without the write side.
std::shared_ptr<Http::Server::RequestHandler> CreateJsonBrowseHandler(
    const std::shared_ptr<Http::SessionManager>& manager) {
  return std::make_shared<JsonBrowseHandler>(manager, Extractors());
}

void RegisterJsonDataHandlers(Http::Server::HandlerStore& store, const std::shared_ptr<Http::SessionManager>& manager) {
  std::shared_ptr<Http::Server::RequestHandler> browse = CreateJsonBrowseHandler(manager);
  std::shared_ptr<Http::Server::RequestHandler> backup = std::make_shared<JsonBackupHandler>(manager, Extractors());
  // GET and HEAD share one handler object, POST and PUT another. This works because neither keeps
  // anything about a request in its members.
  Http::MethodHandlerMap methods{
      {Http::kMethodGet, browse}, {Http::kMethodHead, browse}, {Http::kMethodPost, backup}, {Http::kMethodPut, backup}};
  // Registered for any method because the choice by method is made one level down, from the map.
  // The path must end in a slash and may start with a version:
  // "/v2/backups/a.3/data/mobile/device/" matches, and without its last slash it does not.
  store.Register(Http::Server::RegexPath{{"^(/v[0-9]+)?/backups/.*/data/.*/$", Http::kMethodAny}}, 0,
                 Http::CreateMultiMethodRequestHandler(methods));
}

}  // namespace ArchiveServer::Handlers
