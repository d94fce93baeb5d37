// POST "^(/v[0-9]+)?/archives/[^/]+/passwords/": adds a further password of
// an encrypted archive under a client-chosen GUID id, authorised by the
// primary password. Body {"encryption": {"primaryPassword", "passwordID",
// "password"}}; answer {"id": id, "link": id}.
#pragma once

#include <memory>

#include "http/handler_store.h"
#include "http/session.h"

namespace Http {

class UrlProcessor;

std::unique_ptr<Server::RequestHandler> CreateAddPasswordHandler(std::shared_ptr<SessionManager> sessionManager,
                                                                 std::shared_ptr<UrlProcessor> extractor);

}  // namespace Http
