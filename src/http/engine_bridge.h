// The HTTP engine seen through the system's HTTP model: the engine's error
// handles become Common::Error values, and the handler registry is served by
// the engine, each live request reaching its RequestHandler as an Http::Request
// and the stored Http::Response going back to the engine, its body writing
// itself into the engine's stream.
#pragma once

#include "common/error.h"
#include "http/handler_store.h"
#include "platform/http_engine/http_engine.h"

namespace Http {

// The error an engine handle holds (read at 512 bytes, then again at the size
// the engine asks for); frees the handle. A null handle gives success.
Common::Error ConvertEngineError(HTTP_Error error);

}  // namespace Http

// Serves `registry` (visited once); it must stay valid until the server is
// stopped.
HTTP_Error HTTP_Server_Run(Http::Server::HandlerRegistry& registry);
