// DeleteSliceHandler (DELETE "/backups/<archive>.<slice>"), bound to the
// login session of the request: removes that backup, committing it first
// when it is the open one: 204; 404 for an identifier that does not parse
// (the slice number is decimal, 1 to 0xFFFFFFFF); 403 for an encrypted
// archive that the cookie does not unlock.
//
// Handlers keep no state after construction and may serve any number of
// requests at once.
#pragma once

#include <memory>

#include "http/handler_store.h"
#include "http/session.h"

namespace Http {

std::unique_ptr<Server::RequestHandler> CreateDeleteSliceHandler(std::shared_ptr<SessionManager> manager);

}  // namespace Http
