#include "online/reg_server_connection.h"

#include <atomic>
#include <utility>

#include "common/message_catalog.h"
#include "common/text_format.h"
#include "common/timeout.h"
#include "common/utf8.h"
#include "net/https_client.h"
#include "platform/thread_safety.h"

namespace Tevlar::RegServer {
namespace {

// The text of an error's head as 8-bit text.
std::string HeadText(const Common::Error& error) {
  std::string text;
  Common::TryConvertToUtf8(text, error.Describe().c_str(), -1);
  return text;
}

Common::Error Wrap(const Common::Error& cause, Common::ErrorLocation location) {
  Common::Error error(kErrorRegistrationCall, HeadText(cause), location);
  error.AddReason(cause);
  return error;
}

// A fault answer as the error of its code.
[[noreturn]] void ThrowFault(const XmlRpc::Value& fault) {
  int code = -1;
  try {
    code = fault.Member("faultCode").AsInt();
  } catch (const Common::Error&) {
    code = -1;
  }
  switch (code) {
    case 80:
      Common::ThrowError(Common::Error(kErrorRegistrationCall,
                                       u"Failed to get the account information from the database. Check whether the "
                                       u"account is registered and set up correctly.",
                                       ERROR_LOCATION_AT("CheckServerResponse", 54)));
    case 81:
      Common::ThrowError(Common::Error(kErrorRegistrationCall,
                                       u"Failed to connect to the account database. Please try again later.",
                                       ERROR_LOCATION_AT("CheckServerResponse", 52)));
    case 82:
      Common::ThrowError(Common::Error(
          kErrorRegistrationCall,
          u"Failed to update data in the database. (Failed to find the user account on the certification server. "
          u"Ensure that you have selected a backup plan during subscription and the payment has been made..)",
          ERROR_LOCATION_AT("CheckServerResponse", 60)));
    case 83:
      Common::ThrowError(
          Common::Error(kErrorRegistrationCall,
                        u"Failed to find the user account on the certification server. Ensure that you "
                        u"have selected a backup plan during subscription and the payment has been made.",
                        ERROR_LOCATION_AT("CheckServerResponse", 58)));
    default: break;
  }
  // Each byte of the server's text becomes one character.
  const Common::UString text =
      Common::FormatPlaceholders(Common::UString(Common::GetMessageText(Common::Msg::RegistrationCallFailed)),
                                 {Common::AsciiToWide(fault.Member("faultString").AsString())});
  Common::ThrowError(Common::Error(kErrorRegistrationCall, text, ERROR_LOCATION_AT("CheckServerResponse", 64)));
}

class SslConnection : public RpcConnection {
 public:
  SslConnection(std::string host, int port, std::string proxyHost, int proxyPort)
      : host_(std::move(host)), port_(port), proxyHost_(std::move(proxyHost)), proxyPort_(proxyPort) {}

  bool IsConnected() override { return client_ != nullptr; }

  void Disconnect() override { client_.reset(); }

  // Prepares a client; the network connection opens with the first call and
  // stays open (keep-alive) until a failure or Disconnect.
  void Connect() override {
    Network::HttpsClientOptions options;
    options.host = host_;
    options.port = static_cast<std::uint16_t>(port_);
    if (!proxyHost_.empty()) {
      options.proxyHost = proxyHost_;
      options.proxyPort = static_cast<std::uint16_t>(proxyPort_);
    }
    try {
      client_ = Network::CreateHttpsClient(std::move(options));
    } catch (const Common::Error& error) {
      Common::ThrowError(Wrap(error, ERROR_LOCATION_AT("Connect", 119)));
    }
  }

  XmlRpc::MethodResponse Execute(const XmlRpc::MethodCall& call) override {
    Network::HttpsRequest request;
    request.method = "POST";
    request.target = "/";
    request.headers = {{"Content-Type", "text/xml"}};
    request.body = XmlRpc::EncodeMethodCall(call);
    Network::HttpsResponse answer;
    try {
      answer = client_->Send(request);
    } catch (const Common::Error& error) {
      Common::ThrowError(Wrap(error, ERROR_LOCATION_AT("Execute", 140)));
    }
    if (answer.status != 200) {
      Common::ThrowError(
          Common::Error(kErrorRegistrationCall,
                        "The registration server answered with the HTTP status " + std::to_string(answer.status),
                        ERROR_LOCATION_AT("Execute", 140)));
    }
    XmlRpc::MethodResponse response = XmlRpc::DecodeMethodResponse(answer.body);
    if (response.fault) ThrowFault(response.value);
    return response;
  }

 private:
  std::string host_;
  int port_;
  std::string proxyHost_;
  int proxyPort_;
  std::unique_ptr<Network::HttpsClient> client_;
};

// Every failure is attempted again, the definitive faults 80 to 83 of the
// server included: the caller always sees 0x2720136 after the tenth attempt,
// with the last failure as its reason. Callers (the HTTP error answers) key
// on 0x2720136, fault 81 ("try again later") is transient, and the cost of a
// refused account is ten quick exchanges.
class ConnectionWithRetries : public RpcConnection {
 public:
  explicit ConnectionWithRetries(std::unique_ptr<RpcConnection> inner) : inner_(std::move(inner)) {}

  // Serialised: the pool may hand this executor to a second client while
  // the first one still holds it.
  XmlRpc::MethodResponse Execute(const XmlRpc::MethodCall& call) override EXCLUDES(mu_) {
    Platform::MutexLock lock(mu_);
    Common::Error last;
    for (int attempts = kAttempts; attempts > 0; --attempts) {
      if (!inner_->IsConnected() || last.IsFailure()) {
        try {
          inner_->Connect();
        } catch (const Common::Error& error) {
          last = error;
        }
      }
      if (inner_->IsConnected()) {
        try {
          return inner_->Execute(call);
        } catch (const Common::Error& error) {
          inner_->Disconnect();
          last = error;
        }
      }
    }
    Common::Error unavailable(kErrorCertificationServerUnavailable, u"The certification server is unavailable.",
                              ERROR_LOCATION_AT("Execute", 80));
    unavailable.AddReason(last);
    Common::ThrowError(unavailable);
  }

  bool IsConnected() override EXCLUDES(mu_) {
    Platform::MutexLock lock(mu_);
    return inner_->IsConnected();
  }
  void Connect() override EXCLUDES(mu_) {
    Platform::MutexLock lock(mu_);
    inner_->Connect();
  }
  void Disconnect() override EXCLUDES(mu_) {
    Platform::MutexLock lock(mu_);
    inner_->Disconnect();
  }

 private:
  Platform::Mutex mu_;
  std::unique_ptr<RpcConnection> inner_ PT_GUARDED_BY(mu_);
};

// The process-wide cache: one executor, for the key of the last successful
// call. The pool lock and the timer lock are never held together.
struct PoolState {
  Platform::Mutex poolMu;
  std::string cachedKey GUARDED_BY(poolMu);
  std::shared_ptr<RpcConnection> cached GUARDED_BY(poolMu);
  Platform::Mutex timerMu;
  std::unique_ptr<Common::Timeout> timer GUARDED_BY(timerMu);
};

// Never destroyed: the idle timer may still fire while the process exits.
PoolState& State() {
  static PoolState* state = new PoolState;
  return *state;
}

std::atomic<unsigned> idleMilliseconds{kPoolIdleMilliseconds};

// Runs on the time-out monitor thread; the executor closes outside the lock.
int ExpirePool(void*) {
  PoolState& state = State();
  std::shared_ptr<RpcConnection> dropped;
  {
    Platform::MutexLock lock(state.poolMu);
    dropped = std::move(state.cached);
    state.cachedKey.clear();
  }
  return 0;
}

class ConnectionPool : public RpcConnection {
 public:
  ConnectionPool(std::string key, std::shared_ptr<RpcConnection> executor)
      : key_(std::move(key)), executor_(std::move(executor)) {}

  XmlRpc::MethodResponse Execute(const XmlRpc::MethodCall& call) override {
    PoolState& state = State();
    std::shared_ptr<RpcConnection> released;
    {
      Platform::MutexLock lock(state.poolMu);
      if (state.cached && state.cachedKey == key_) {
        released = std::exchange(executor_, std::move(state.cached));
        state.cachedKey.clear();
      }
    }
    released.reset();

    XmlRpc::MethodResponse response = executor_->Execute(call);

    {
      Platform::MutexLock lock(state.timerMu);
      if (state.timer) state.timer->Stop();
    }
    {
      Platform::MutexLock lock(state.poolMu);
      released = std::exchange(state.cached, executor_);
      state.cachedKey = key_;
    }
    released.reset();
    std::unique_ptr<Common::Timeout> previous;
    {
      Platform::MutexLock lock(state.timerMu);
      previous = std::exchange(state.timer,
                               std::make_unique<Common::Timeout>(&ExpirePool, nullptr, idleMilliseconds.load(), false));
    }
    return response;
  }

  bool IsConnected() override { return false; }
  void Connect() override {}
  void Disconnect() override {}

 private:
  std::string key_;
  std::shared_ptr<RpcConnection> executor_;
};

}  // namespace

std::unique_ptr<RpcConnection> CreateSslConnection(const std::string& host, int port, const std::string& proxyHost,
                                                   int proxyPort) {
  return std::make_unique<SslConnection>(host, port, proxyHost, proxyPort);
}

std::unique_ptr<RpcConnection> CreateConnectionWithRetries(std::unique_ptr<RpcConnection> inner) {
  return std::make_unique<ConnectionWithRetries>(std::move(inner));
}

std::unique_ptr<RpcConnection> CreateConnectionPool(const std::string& key, std::unique_ptr<RpcConnection> executor) {
  return std::make_unique<ConnectionPool>(key, std::shared_ptr<RpcConnection>(std::move(executor)));
}

std::string MakePoolKey(const std::string& host, int port) { return host + "\n" + std::to_string(port); }

void ClearPoolForTesting() {
  PoolState& state = State();
  std::unique_ptr<Common::Timeout> timer;
  {
    Platform::MutexLock lock(state.timerMu);
    timer = std::move(state.timer);
  }
  timer.reset();
  ExpirePool(nullptr);
}

void SetPoolIdleTimeForTesting(unsigned milliseconds) { idleMilliseconds = milliseconds; }

}  // namespace Tevlar::RegServer
