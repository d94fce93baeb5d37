// GET and PUT on "^(/v[0-9]+)?/archives/[^/]+/session/?$": whether the login
// session still needs the password of an encrypted archive, and unlocking it
// with a password, which hands out the "archive-access-token" cookie under
// which the session keeps the password. The archive id is the path segment
// as it stands (dots included).
#pragma once

#include <memory>

#include "http/handler_store.h"
#include "http/session.h"

namespace Http {

// Registers the PUT handler, then the GET handler.
void RegisterArchiveSessionHandlers(Server::HandlerRegistry& registry, std::shared_ptr<SessionManager> sessionManager);

}  // namespace Http
