// Traffic-counting decorators: the bytes of request and answer bodies go into
// a statistics period's traffic counters under a traffic kind (0 binary, 1
// other) without the handlers knowing.
//
// CreateStatisticsRequest counts the request body's size as incoming at once
// and wraps the request: getters and the URI and header objects are the
// wrapped request's, setters change nothing (a body given to SetBody is
// discarded). CreateStatisticsActionHandler wraps the engine's completion:
// when the request completes (with or without an error) the response in
// `slot`, if any, has its body size counted as outgoing and is replaced by a
// wrapper that owns it (its status and body cannot be changed any more); then
// `next` hears the same report. A body whose size is not known in advance is
// counted block by block as it is written instead. Null statistics count
// nothing. The counters guard themselves; the decorators change no state of
// their own after they are made.
#pragma once

#include <cstdint>
#include <memory>

#include "http/handler_store.h"

namespace Http::Statistics {
class Snapshot;
}  // namespace Http::Statistics

namespace Http::Mobile {

// `statistics` is not owned and must outlive the request.
std::unique_ptr<Request> CreateStatisticsRequest(std::unique_ptr<Request> request, Statistics::Snapshot* statistics,
                                                 int kind);

// `slot`, `next` and `statistics` must outlive the handler; `slot` is the
// engine's response slot of the request that `next` completes.
std::shared_ptr<Async::ActionHandler> CreateStatisticsActionHandler(std::unique_ptr<Response>& slot,
                                                                    Async::ActionHandler& next,
                                                                    Statistics::Snapshot* statistics, int kind);

}  // namespace Http::Mobile
