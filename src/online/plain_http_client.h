// An HTTP/1.1 client without TLS, with the interface, time-outs, answer cap
// and failure form (0x30450 with "Kind" and "Code") of the HTTPS client. The
// account transport uses it only where plain HTTP is allowed. No proxy.
#pragma once

#include <memory>

#include "net/https_client.h"

namespace Backup::Online {

std::unique_ptr<Network::HttpsClient> CreatePlainHttpClient(Network::HttpsClientOptions options);

}  // namespace Backup::Online
