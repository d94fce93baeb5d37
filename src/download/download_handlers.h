// The download routes. A client creates a download session for a list of
// archive item paths (POST .../downloads/), may read its description (GET
// .../downloads/<id>) and reads its content, one streamed ZIP file (GET
// .../downloads/<id>/content). Every pattern takes an optional "/v<digits>"
// prefix.
//
// A download session belongs to the login that created it: for any other
// login both GET routes answer as for an unknown id (404, empty body).
//
// The handlers keep no state of their own and may run on any thread.
#pragma once

#include <memory>
#include <string>

#include "http/handler_store.h"
#include "http/session.h"

namespace Json {
class Value;
}

namespace ArchiveServer {

// Registers the three handlers, in the order POST, description, content.
void RegisterDownloadHandlers(Http::Server::HandlerRegistry& registry,
                              const std::shared_ptr<Http::SessionManager>& manager);

// {"item":"","link":<id>,"links":[{"name":"content","href":<id>"/content"}]}
// replacing whatever `document` held.
void WriteDownloadSessionJson(const std::string& id, Json::Value& document);

// The id after the first "downloads/" of the request's path: up to the end
// when `suffix` is empty, else up to the first `suffix` after it; empty when
// "downloads/" or the suffix is missing.
std::string ExtractDownloadSessionId(const Http::Request& request, const std::string& suffix);

// Who a download session belongs to: the login session's user and account
// kind.
std::string GetDownloadOwner(Http::Session& session);

}  // namespace ArchiveServer
