// The route table: every REST handler of the system, registered into a
// handler store in one fixed order. Server mode hands the store to the HTTP
// engine; exec-handler mode matches its one request against it.
#pragma once

#include <string>

#include "http/handler_store.h"

namespace Http::Server {

// `version` goes to the root handler; `useRecursiveBatchHandlers` is accepted
// and not used. A handler factory's error propagates with the registrations
// made so far left in the store.
void RegisterRoutes(HandlerStore& store, const std::string& version, bool useRecursiveBatchHandlers);

}  // namespace Http::Server
