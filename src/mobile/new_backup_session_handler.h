// The handlers that open and commit a backup of one archive, each bound to
// the login session of the request:
//
// NewBackupSessionHandler (POST on the backup collection, body a JSON object
// or null with "type" and "inherit"): on the archive's task queue, opens the
// session's read-write archiver of the archive (a modified one is dropped
// without commit and reopened, an unmodified one is kept) and answers the
// resource of the open backup. An encrypted archive that the
// "archive-access-token" cookie does not unlock is answered 403 and keeps no
// read-write archiver of the request. A missing archive is answered 404 and
// is not made.
//
// CommitSessionHandler (POST on ".../backups/<archive>/commit"): on the
// archive's action queue, so after the uploads queued before it, commits and
// ends the backup: 204; 410 with an empty body when none is open.
//
// Handlers keep no state after construction and may serve any number of
// requests at once.
#pragma once

#include <memory>

#include "http/handler_store.h"
#include "http/session.h"
#include "http/url_processor.h"

namespace Http {

std::unique_ptr<Server::RequestHandler> CreateNewBackupSessionHandler(std::shared_ptr<SessionManager> manager,
                                                                      std::unique_ptr<UrlProcessor> extractor);
std::unique_ptr<Server::RequestHandler> CreateCommitSessionHandler(std::shared_ptr<SessionManager> manager,
                                                                   std::unique_ptr<UrlProcessor> extractor);

}  // namespace Http
