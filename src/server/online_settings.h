// The online connection settings of the program, set up once per process on
// the main thread before any request can arrive (both run modes): for the
// consumer and then the business account service, a connection factory over
// the service's configuration in the registry (its endpoint read anew for
// every connection; the built-in endpoint when the configuration key is
// missing) and without a proxy, registered for the account kind; then the
// local-files provider of the virtual file system ("avfs:/localos").
// Errors reach the caller.
#pragma once

namespace Http::Server {

void SetUpOnlineSettings();

}  // namespace Http::Server
