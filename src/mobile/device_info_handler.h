// GET "^(/v[0-9]+)?/archives/[^/]+/mobile/device_info/": the device an
// archive belongs to, from the archive metadata alone (no backup is read, an
// encrypted archive needs no unlock): {"id", "displayName" or null}. The
// archive id is the path segment cut at its last dot.
#pragma once

#include <memory>

#include "http/handler_store.h"
#include "http/session.h"

namespace Http {

void RegisterDeviceInfoHandler(Server::HandlerRegistry& registry, std::shared_ptr<SessionManager> sessionManager);

}  // namespace Http
