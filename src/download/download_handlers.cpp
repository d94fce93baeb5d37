/*
 * Serves the HTTP routes that create a download session, describe it and deliver its content. A
 * POST is checked in full, creates the session, ties it to the caller's login and is answered with
 * a small JSON document that names the id and the content link. Both GET routes run through one
 * base class, which cuts the id out of the path and lets the request on only if the owner text
 * matches the one bound at creation. The content route answers nothing itself: it creates a
 * reading task and puts it on the login session's archive schedule. A session must therefore be
 * created and bound before either GET route can find it.
 */
#include "download/download_handlers.h"

#include <json/value.h>

#include <utility>
#include <vector>

#include "archive/read_archiver.h"
#include "common/text_parse.h"
#include "common/utf8.h"
#include "download/download_session.h"
#include "download/download_zip_task.h"
#include "http/archive_tracer.h"
#include "http/error_response.h"
#include "http/handler_failure.h"
#include "http/in_task_scheduler.h"
#include "http/json_response.h"
#include "http/json_type_error.h"
#include "http/method.h"
#include "http/request_handler_utils.h"
#include "http/session_request_handler.h"
#include "mobile/archive_handler_utils.h"

namespace ArchiveServer {
namespace {

// Taken when "filename" is missing, null or an empty string.
constexpr char kDefaultFileName[] = "archive";

// 404 with an empty body, as for an unknown id; the request itself succeeded.
std::shared_ptr<Http::Async::Job> AnswerNotFound(std::unique_ptr<Http::Response>& response,
                                                 Http::Async::ActionHandler& handler) {
  // The response is put in place before OnComplete reports the request as finished; the null
  // return means there is no job left to run.
  response = Http::MakeEmptyResponse(404);
  handler.OnComplete(Common::Error());
  return nullptr;
}

// The document of a download session, answered with 200.
std::shared_ptr<Http::Async::Job> AnswerSessionDocument(const std::string& id,
                                                        std::unique_ptr<Http::Response>& response,
                                                        Http::Async::ActionHandler& handler) {
  Json::Value document;
  WriteDownloadSessionJson(id, document);
  response = Http::MakeJsonResponse(document);
  handler.OnComplete(Common::Error());
  return nullptr;
}

// The text of a member that stands for a text: strings as they are, null as
// empty, booleans as "true" or "false"; other types are refused.
bool TryGetText(const Json::Value& value, std::string& text) {
  // For example, the items [null, true, "a"] become "", "true" and "a", while a number such as 5
  // returns false and leaves the caller to answer 400.
  if (value.isNull()) {
    text.clear();
  } else if (value.isBool()) {
    text = value.asBool() ? "true" : "false";
  } else if (value.isString()) {
    text = value.asString();
  } else {
    return false;
  }
  return true;
}

// The download session of the request's id when it belongs to `session`'s
// login; null otherwise.
std::shared_ptr<DownloadSession> FindOwnDownloadSession(const Http::Request& request, Http::Session& session,
                                                        const std::string& suffix) {
  const std::string id = ExtractDownloadSessionId(request, suffix);
  // Empty when the path has no "downloads/" part, when `suffix` does not follow it, or when
  // nothing stands between them.
  if (id.empty()) return nullptr;
  auto download = session.GetDownloadSession(id);
  // The comparison is on the text GetDownloadOwner builds, the same function that supplied the
  // text at creation. Changing how one side builds it would lock callers out of their own
  // sessions.
  if (!download || !download->IsOwnedBy(GetDownloadOwner(session))) return nullptr;
  return download;
}

// Refusals come in a fixed order: body, file name, items, archive id, then access to the archive.
// CreateDownloadSession runs only after all of them, so a refused request leaves no download
// session behind.
class NewDownloadSessionHandler final : public Http::Mobile::SessionRequestHandler {
 public:
  explicit NewDownloadSessionHandler(std::shared_ptr<Http::SessionManager> manager)
      : SessionRequestHandler(std::move(manager), "NewDownloadSessionHandler") {}

  using SessionRequestHandler::Handle;
  std::shared_ptr<Http::Async::Job> Handle(std::unique_ptr<Http::Request> request,
                                           const std::shared_ptr<Http::Session>& session,
                                           const std::shared_ptr<Tracer>& tracer,
                                           std::unique_ptr<Http::Response>& response,
                                           Http::Async::ActionHandler& handler) override {
    Json::Value body;
    if (!Http::ParseJsonBody(*request, body)) {
      return Http::ReplyFailure(400, Http::MakeUnreadableJsonBodyError(ERROR_LOCATION_AT("Handle", 74)), {tracer.get()},
                                response, handler);
    }
    // A JSON null passes as a body without members: the lookup of "filename" below turns it into
    // an object, so the request gets the default file name and no items.
    if (!body.isObject() && !body.isNull()) {
      return Http::ReplyFailure(400, Http::MakeJsonTypeError(ERROR_LOCATION, body.type(), Json::objectValue), {},
                                response, handler);
    }

    auto items = std::make_shared<std::vector<std::string>>();
    std::string fileName;
    // `body` is not const, so looking up a missing member adds it as null. TryGetText reads that
    // null as an empty text, which leads to the default name instead of a 400.
    const Json::Value& name = body["filename"];
    if (!TryGetText(name, fileName)) {
      return Http::ReplyFailure(400, Http::MakeJsonTypeError(ERROR_LOCATION, name.type(), Json::stringValue), {},
                                response, handler);
    }
    if (fileName.empty()) fileName = kDefaultFileName;
    // Asking isMember first keeps the lookup from adding a null "items" member to the body.
    if (body.isMember("items")) {
      const Json::Value& list = body["items"];
      // An object counts as a list of its member values, and its keys are ignored: {"x": "a", "y":
      // "b"} gives the paths "a" and "b". A value of another type, such as a text or a number, is
      // passed over without an error and leaves the items empty.
      if (list.isArray() || list.isObject()) {
        items->reserve(list.size());
        for (const Json::Value& element : list) {
          std::string path;
          if (!TryGetText(element, path)) {
            // One unusable element refuses the whole request; the paths collected so far are
            // dropped with `items`.
            return Http::ReplyFailure(400, Http::MakeJsonTypeError(ERROR_LOCATION, element.type(), Json::stringValue),
                                      {}, response, handler);
          }
          items->push_back(std::move(path));
        }
      }
    }

    const Http::UriQuery& query = request->GetUri().GetQueryFields();
    const std::string archiveName = Http::GetQueryParameter(query, "archive");
    // One path component, as on every other archive route, before any
    // archive is looked at.
    if (!Http::IsValidArchiveId(archiveName)) {
      return Http::ReplyFailure(400, Http::MakeInvalidArchiveIdError(ERROR_LOCATION), {tracer.get()}, response,
                                handler);
    }
    const Common::UString archiveId = Common::ConvertFromUtf8(archiveName);
    std::int64_t slice = 0;
    Common::ParseInt64(Http::GetQueryParameter(query, "slice").c_str(), slice);
    // Only the exact text "true" switches this on; "1", "True" or a missing parameter leave it
    // off.
    const bool showDeleted = Http::GetQueryParameter(query, "show_deleted") == "true";

    // A download streams the archive's content, so an encrypted archive needs
    // its access token here as on every browse route; refused before any
    // download session exists.
    bool passwordRequired = false;
    // The call fills `passwordRequired`, and || evaluates its left side first, so the flag is read
    // only after it has been set. A missing archiver and a required password get the same answer.
    if (!session->GetUnlockedReadArchiver(archiveId, Http::Mobile::GetArchiveAccessToken(request->GetHeaders()),
                                          passwordRequired) ||
        passwordRequired) {
      return Http::ReplyArchiveEncrypted(archiveName, response, handler);
    }

    const std::string id = session->CreateDownloadSession(archiveId, showDeleted, static_cast<std::uint64_t>(slice),
                                                          std::move(items), fileName, tracer);
    auto download = session->GetDownloadSession(id);
    if (!download) return AnswerNotFound(response, handler);
    // Nobody else knows the id yet: the session is bound before it is named.
    download->BindOwner(GetDownloadOwner(*session));
    return AnswerSessionDocument(download->GetId(), response, handler);
  }
};

// A route of one download session of the caller's own, named by the path
// before `suffix`: another's or an unknown id answers 404 with an empty body.
class OwnDownloadSessionHandler : public Http::Mobile::SessionRequestHandler {
 public:
  OwnDownloadSessionHandler(std::shared_ptr<Http::SessionManager> manager, const char* name, const char* suffix)
      : SessionRequestHandler(std::move(manager), name), suffix_(suffix) {}

  using SessionRequestHandler::Handle;
  // Final, so that a derived route cannot skip the ownership check; it supplies only HandleOwn,
  // which receives a `download` that is never null.
  std::shared_ptr<Http::Async::Job> Handle(std::unique_ptr<Http::Request> request,
                                           const std::shared_ptr<Http::Session>& session,
                                           const std::shared_ptr<Tracer>& tracer,
                                           std::unique_ptr<Http::Response>& response,
                                           Http::Async::ActionHandler& handler) final {
    auto download = FindOwnDownloadSession(*request, *session, suffix_);
    if (!download) return AnswerNotFound(response, handler);
    return HandleOwn(download, session, tracer, response, handler);
  }

 protected:
  // The request on the caller's own `download`; answers as Handle does.
  virtual std::shared_ptr<Http::Async::Job> HandleOwn(const std::shared_ptr<DownloadSession>& download,
                                                      const std::shared_ptr<Http::Session>& session,
                                                      const std::shared_ptr<Tracer>& tracer,
                                                      std::unique_ptr<Http::Response>& response,
                                                      Http::Async::ActionHandler& handler) = 0;

 private:
  // The path text after the id, which has to agree with the end of the route pattern the handler
  // is registered under. With an empty suffix everything after "downloads/" is the id.
  const std::string suffix_;
};

class DownloadInfoHandler final : public OwnDownloadSessionHandler {
 public:
  explicit DownloadInfoHandler(std::shared_ptr<Http::SessionManager> manager)
      : OwnDownloadSessionHandler(std::move(manager), "DownloadInfoHandler", "") {}

 protected:
  std::shared_ptr<Http::Async::Job> HandleOwn(const std::shared_ptr<DownloadSession>& download,
                                              const std::shared_ptr<Http::Session>&, const std::shared_ptr<Tracer>&,
                                              std::unique_ptr<Http::Response>& response,
                                              Http::Async::ActionHandler& handler) override {
    return AnswerSessionDocument(download->GetId(), response, handler);
  }
};

// Starts the reading of the session's content as a scheduled task. Response and handler go to that
// task, because this method neither sets a response nor calls OnComplete.
class DownloadZipHandler final : public OwnDownloadSessionHandler {
 public:
  explicit DownloadZipHandler(std::shared_ptr<Http::SessionManager> manager)
      : OwnDownloadSessionHandler(std::move(manager), "DownloadZipHandler", "/content") {}

 protected:
  std::shared_ptr<Http::Async::Job> HandleOwn(const std::shared_ptr<DownloadSession>& download,
                                              const std::shared_ptr<Http::Session>& session,
                                              const std::shared_ptr<Tracer>& tracer,
                                              std::unique_ptr<Http::Response>& response,
                                              Http::Async::ActionHandler& handler) override {
    const std::string archiveId = Common::ConvertToUtf8(download->GetReadArchiver()->GetArchiveId());
    // The same archive id selects the scheduler given to the task and the schedule the task is put
    // on below.
    std::shared_ptr<Http::InTaskScheduler> scheduler = session->GetInTaskScheduler(archiveId);
    auto task = download->CreateReadingTask(scheduler, tracer, response, handler);
    // Without a task there is nothing to schedule, and no answer is given here.
    if (!task) return nullptr;
    try {
      session->ScheduleArchiveTask(archiveId, task);
    } catch (...) {
      // The task never runs: the session stays open for another request,
      // and the failure is answered by the caller.
      task->Abandon();
      download->AbandonReadingTask();
      throw;
    }
    return nullptr;
  }
};

}  // namespace

// The patterns are anchored at both ends and an id may not contain "/", so
// "/v2/downloads/abc/content" reaches only the content route and "/downloads/abc" only the info
// route. The version prefix is optional, and creation needs the trailing slash.
void RegisterDownloadHandlers(Http::Server::HandlerRegistry& registry,
                              const std::shared_ptr<Http::SessionManager>& manager) {
  auto newSession = std::make_unique<NewDownloadSessionHandler>(manager);
  auto info = std::make_unique<DownloadInfoHandler>(manager);
  auto content = std::make_unique<DownloadZipHandler>(manager);
  registry.Register(Http::Server::RegexPath{{"^(/v[0-9]+)?/downloads/$", Http::kMethodPost}}, 0, std::move(newSession));
  registry.Register(Http::Server::RegexPath{{"^(/v[0-9]+)?/downloads/[^/]+$", Http::kMethodGet}}, 0, std::move(info));
  registry.Register(Http::Server::RegexPath{{"^(/v[0-9]+)?/downloads/[^/]+/content$", Http::kMethodGet}}, 0,
                    std::move(content));
}

// Replaces whatever `document` held. For the id "abc" it gives "link" as "abc" and one entry in
// "links" with the href "abc/content". That href is relative and ends in the suffix
// DownloadZipHandler expects, so the two must change together.
void WriteDownloadSessionJson(const std::string& id, Json::Value& document) {
  document = Json::Value(Json::objectValue);
  document["item"] = "";
  document["link"] = id;
  Json::Value link(Json::objectValue);
  link["name"] = "content";
  link["href"] = id + "/content";
  document["links"] = Json::Value(Json::arrayValue);
  document["links"].append(link);
}

// Takes the text between the first "downloads/" and the next `suffix`. In
// "/v3/downloads/abc/content" with "/content", the match is at 4, the id starts at 4 + 10 = 14 and
// the suffix is found at 17, which leaves the 3 characters "abc".
std::string ExtractDownloadSessionId(const Http::Request& request, const std::string& suffix) {
  static const std::string kCollection = "downloads/";
  const std::string path = request.GetUri().GetPath().Path;
  const std::size_t found = path.find(kCollection);
  if (found == std::string::npos) return {};
  const std::size_t start = found + kCollection.size();
  if (suffix.empty()) return path.substr(start);
  // The search begins at the id, so a suffix text earlier in the path cannot match and `end -
  // start` cannot go below zero.
  const std::size_t end = path.find(suffix, start);
  if (end == std::string::npos) return {};
  return path.substr(start, end - start);
}

// Joins account type and user name, so equal names under different account types stay different
// owners: "1:ann" is not "2:ann". The number holds no colon, so the first colon always ends the
// type, even when the name contains one.
std::string GetDownloadOwner(Http::Session& session) {
  return std::to_string(session.GetUserAccountType()) + ":" + Common::ConvertToUtf8(session.GetCredentials().userName);
}

}  // namespace ArchiveServer
