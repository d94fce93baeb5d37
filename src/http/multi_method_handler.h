// One route for several methods: the handler hands each request to the handler
// registered for its method byte and answers 404 (empty body, no headers) for
// a method it lacks, completing the request normally. There is no fall-back
// from HEAD to GET. Immutable once made; many engine threads call it at once.
// The route table registers it with kMethodAny.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "http/handler_store.h"

namespace Http {

using MethodHandlerMap = std::map<std::uint8_t, std::shared_ptr<Server::RequestHandler>>;

// Holds a copy of `handlers`; null handlers are not allowed.
std::unique_ptr<Server::RequestHandler> CreateMultiMethodRequestHandler(const MethodHandlerMap& handlers);

}  // namespace Http
