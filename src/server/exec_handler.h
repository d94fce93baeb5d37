// The request of exec-handler mode: one request built from the options, the
// one wildcard route of the store that matches it, the handler run to its end
// on the calling thread, request and response traced, and the response dumped
// into the response file when one is named.
#pragma once

#include <string>

#include "http/handler_store.h"
#include "server/cmdline_options.h"

namespace Http::Server {

// `sessionCookie` ("name=value") becomes the request's only "Cookie" header
// when not empty. Throws "No matching request handler found." (code 1) when no
// route matches, the matcher's error when two do, the error the handler
// completed with, and the file error of the response file.
void RunExecRequest(HandlerStore& store, const CommandLineOptions::ExecPart& options, const std::string& sessionCookie);

}  // namespace Http::Server
