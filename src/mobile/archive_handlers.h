// POST "^(/v[0-9]+)?/archives/$" creates an archive of the login session's
// location (or opens the one of that name), records its device and type and
// optionally encrypts it; with a password the answer sets the
// "archive-access-token" cookie. DELETE "^(/v[0-9]+)?/archives/[^/]+/$"
// ends the session's backup of the archive without commit, forgets its read
// archiver and deletes it: 200 with an empty body, 404 with an empty body
// when there is no such archive.
//
// Names are single path components; new names also carry no ".".
#pragma once

#include <memory>

#include "http/handler_store.h"
#include "http/session.h"

namespace Http {

class UrlProcessor;

std::unique_ptr<Server::RequestHandler> CreateNewArchiveHandler(std::shared_ptr<SessionManager> sessionManager);
std::unique_ptr<Server::RequestHandler> CreateDeleteArchiveHandler(std::shared_ptr<SessionManager> sessionManager,
                                                                   std::shared_ptr<UrlProcessor> extractor);

}  // namespace Http
