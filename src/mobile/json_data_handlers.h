// The data route "^(/v[0-9]+)?/backups/.*/data/.*/$": GET and HEAD browse one
// backup of an archive (JSON documents through the readers, binary items
// through the binary download); POST and PUT write into the archive's open
// backup by the "action" query value (JSON through the writers, binaries
// through the body reader; a device item also names the archive's device in
// its metadata), and read chosen objects by id with "action=get_by_ids".
// Other methods are answered 404 with an empty body by the route's
// multi-method handler.
//
// Path: "/backups/" backup-id "/data/" item-path "/"; the backup id is an
// archive id, optionally followed by "." and a backup number (none: the
// latest backup).
#pragma once

#include <memory>

#include "http/handler_store.h"
#include "http/session.h"

namespace ArchiveServer::Handlers {

void RegisterJsonDataHandlers(Http::Server::HandlerStore& store, const std::shared_ptr<Http::SessionManager>& manager);

// The browse handler alone (GET and HEAD), for tests.
std::shared_ptr<Http::Server::RequestHandler> CreateJsonBrowseHandler(
    const std::shared_ptr<Http::SessionManager>& manager);

}  // namespace ArchiveServer::Handlers
