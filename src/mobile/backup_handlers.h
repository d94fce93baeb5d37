// The handlers of a user's backups (slices) of one archive, each bound to the
// login session of the request:
//
// BackupListHandler (GET on the backup collection): on the archive's action
// queue, the archive's last backup as the header resource and one page of its
// committed backups ("limit", "start", "order_by" = "id" or "id(desc)"), with
// a "next" link while more follow. A query value it cannot take is answered
// 400 "InvalidQuery".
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
// DeleteSliceHandler (DELETE "/backups/<archive>.<slice>"): removes that
// backup, committing it first when it is the open one: 204; 404 for an
// identifier that does not parse (the slice number is decimal, 1 to
// 0xFFFFFFFF); 403 for an encrypted archive that the cookie does not unlock.
//
// Handlers keep no state after construction and may serve any number of
// requests at once.
#pragma once

#include <memory>

#include "http/handler_store.h"
#include "http/session.h"
#include "http/url_processor.h"

namespace Http {

std::unique_ptr<Server::RequestHandler> CreateBackupListHandler(std::shared_ptr<SessionManager> manager,
                                                                std::unique_ptr<UrlProcessor> extractor);
std::unique_ptr<Server::RequestHandler> CreateNewBackupSessionHandler(std::shared_ptr<SessionManager> manager,
                                                                      std::unique_ptr<UrlProcessor> extractor);
std::unique_ptr<Server::RequestHandler> CreateCommitSessionHandler(std::shared_ptr<SessionManager> manager,
                                                                   std::unique_ptr<UrlProcessor> extractor);
std::unique_ptr<Server::RequestHandler> CreateDeleteSliceHandler(std::shared_ptr<SessionManager> manager);

}  // namespace Http
