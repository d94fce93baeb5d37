// BackupListHandler (GET on the backup collection), bound to the login
// session of the request: on the archive's action queue, the archive's last
// backup as the header resource and one page of its committed backups
// ("limit", "start", "order_by" = "id" or "id(desc)"), with a "next" link
// while more follow. A query value it cannot take is answered 400
// "InvalidQuery".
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

}  // namespace Http
