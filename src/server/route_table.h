// The route table: every REST handler of the system, registered into a
// handler store in one fixed order. Server mode hands the store to the HTTP
// engine; exec-handler mode matches its one request against it.
#pragma once

#include <memory>
#include <string>

#include "archive/scheme_storage.h"
#include "http/handler_store.h"
#include "http/session.h"
#include "mobile/login_session.h"

namespace Http::Server {

// What the handlers are made with. The handlers share the session manager
// and copy what else they need, so the context may go once RegisterRoutes
// has returned.
struct RouteContext {
  // Finds and opens the login sessions.
  std::shared_ptr<SessionManager> sessionManager;
  // The data schemes by API version and the download scheme, for the run.
  ArchiveServer::ArchiveSchemeMap schemes;
  std::shared_ptr<const Json::Value> downloadScheme;
  // The server version text (1.0.0.122).
  std::string version;
  // True when the listener speaks HTTPS: the cookies the server sets then
  // carry "Secure".
  bool secureCookies = false;
  // Makes the provider whose Refresh proves a login's credentials.
  AccessDataProviderFactory accessData;
  // Accepted and not used.
  bool useRecursiveBatchHandlers = true;
};

// A handler factory's error propagates with the registrations made so far
// left in the store.
void RegisterRoutes(HandlerStore& store, const RouteContext& context);

}  // namespace Http::Server
