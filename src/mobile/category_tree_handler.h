// GET "/tree/*/": one level of the category tree of a backup (see
// mobile/category_tree.h), read on the queue of the archive the path names.
// The URL processor gives the path after "/tree/"; the archive id is its
// archive segment cut at its last ".", the text after that "." the backup
// number (none: the latest backup). An encrypted archive needs the
// "archive-access-token" cookie of an unlock (403 otherwise). A category the
// tree does not know is answered 200 with an empty body.
#pragma once

#include <memory>

#include "http/handler_store.h"
#include "http/session.h"
#include "http/url_processor.h"

namespace Http {

std::unique_ptr<Server::RequestHandler> CreateBrowseTreeHandler(std::shared_ptr<SessionManager> manager,
                                                                std::shared_ptr<UrlProcessor> urlProcessor);

}  // namespace Http
