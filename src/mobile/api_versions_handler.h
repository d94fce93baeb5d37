// The handler of GET "/v<number>/": the entry document of an API version,
// the same for every number and always in the wrapped layout of version 3:
// {"item": null, "link": "", "links": [{"href": "archives/", "name":
// "archives"}]}. No login session is needed.
#pragma once

#include <memory>

#include "http/handler_store.h"

namespace Http {

std::unique_ptr<Server::RequestHandler> CreateApiVersionsHandler();

}  // namespace Http
