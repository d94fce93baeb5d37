// The tracer of one REST request. Its lines start with
// "S+<request number> <handler name> <session>:", where the session id is
// masked (MaskSecret) so that no trace shows a usable id; a request without a
// session shows "[no session]". Immutable; any thread may trace through it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "http/archive_tracer.h"

namespace Http {

// `requestNumber` tells the requests apart in the trace (the handler bases
// pass the engine's context value); an empty `sessionId` means no session.
std::unique_ptr<ArchiveServer::BaseTracer> CreateRequestTracer(std::uint64_t requestNumber,
                                                               const std::string& handlerName,
                                                               const std::string& sessionId);

}  // namespace Http
