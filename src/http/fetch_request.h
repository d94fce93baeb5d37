// Self-contained copies of requests, for work that runs after the engine's
// call has returned: FetchRequest copies every part of a request into a
// request that owns all its data and never refers to the source again, so the
// source may be destroyed at once. The body's bytes are shared with the source
// where it holds them in memory (bodies never change their bytes), copied
// otherwise.
//
// The copy keeps its query as fields (ordered by name, byte by byte; fields of
// one name in the order added) and builds GetQuery from them as name "=" value
// joined by "&", without percent-encoding; SetQuery and AddQuery throw
// std::runtime_error "Not implemented.". Its body is one block of the source
// body's bytes.
#pragma once

#include <memory>

#include "http/request.h"

namespace Http::Mobile {

// Reads `source` (its body's bytes through Body::ShareBytes, else GetData)
// and leaves it to its owner. The query fields are those the source's fields visit; a source that
// keeps its query only as text has its text split into fields at "&" and at
// the first "=" of each part, with %XX sequences decoded.
std::unique_ptr<Request> FetchRequest(Request& source);

}  // namespace Http::Mobile
