// The request executors under the registration-server client, top first:
// the process-wide connection pool, the attempts, the TLS connection.
// Exposed for the client and its tests.
#pragma once

#include <memory>
#include <string>

#include "common/non_copyable.h"
#include "online/registration_server.h"
#include "online/xml_rpc.h"

namespace Tevlar::RegServer {

// Executes XML-RPC calls. Execute returns only answers that are no faults.
class RpcRequest : public Common::NonCopyable {
 public:
  virtual ~RpcRequest() = default;
  virtual XmlRpc::MethodResponse Execute(const XmlRpc::MethodCall& call) = 0;
  virtual bool IsConnected() = 0;
  virtual void Connect() = 0;
  virtual void Disconnect() = 0;
};

class RpcConnection : public RpcRequest {};

inline constexpr int kAttempts = 10;
inline constexpr unsigned kPoolIdleMilliseconds = 30000;

// XML-RPC over one HTTPS connection to host:port, directly or through a
// CONNECT tunnel of the proxy (empty proxy host: direct). Faults become
// 0x2720133 errors with the texts of the fault codes 80 to 83.
std::unique_ptr<RpcConnection> CreateSslConnection(const std::string& host, int port, const std::string& proxyHost,
                                                   int proxyPort);
// Up to kAttempts attempts of each call, reconnecting after a failure.
std::unique_ptr<RpcConnection> CreateConnectionWithRetries(std::unique_ptr<RpcConnection> inner);
// Keeps the executor of the last successful call in the process-wide cache
// for the idle time, where a later pool of the same key takes it over.
std::unique_ptr<RpcConnection> CreateConnectionPool(const std::string& key, std::unique_ptr<RpcConnection> executor);
// The pool key of a registration server.
std::string MakePoolKey(const std::string& host, int port);
// A client over the given top executor.
std::unique_ptr<RegistrationServer> CreateApiOver(std::unique_ptr<RpcRequest> executor);

// Drops the cached executor at once (tests start from an empty pool).
void ClearPoolForTesting();
// Replaces the idle time (tests); kPoolIdleMilliseconds otherwise.
void SetPoolIdleTimeForTesting(unsigned milliseconds);

}  // namespace Tevlar::RegServer
