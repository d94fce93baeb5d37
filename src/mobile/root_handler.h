// The handler of GET "/": the root document that tells a client which API
// versions the server offers and which revisions of the data schemes each one
// carries, with the entry links "archives" and "cloudLocation". The document
// is built once, when the handler is made, and every request answers the same
// text. No login session is needed.
#pragma once

#include <memory>
#include <string>

#include "archive/scheme_storage.h"
#include "http/handler_store.h"

namespace Http {

// The root document: {"links": {"archives": "archives/", "cloudLocation": ""},
// "version": {"api": 2, "server": the server's version text, such as
// "1.0.0.122"}, "versions": [one entry per
// scheme, ascending: {"links": [{"href": "v<n>/", "name": "root"}],
// "revisions": [{"name", "revision"} per "subitems" member, by name],
// "version": n}]} where n is the scheme document's own "version". A scheme
// without "subitems" has "revisions": null; no schemes give "versions": null.
Json::Value BuildRootDocument(const std::string& serverVersion, const ArchiveServer::ArchiveSchemeMap& schemes);

std::unique_ptr<Server::RequestHandler> CreateRootHandler(const std::string& serverVersion,
                                                          const ArchiveServer::ArchiveSchemeMap& schemes);

}  // namespace Http
