// The transport of the online account client: one HTTP POST of a request
// document per connection, to the account service of the account's kind.
//
// A process-wide registry holds one connection factory per account kind
// (SetInstance at start-up, GetInstance per request). A factory makes a new
// connection for every request attempt from its endpoint source and proxy
// source. Connections speak HTTPS with peer verification (TLS 1.2 and newer);
// plain HTTP is used only for an "http" endpoint whose host is a loopback
// address, or when the endpoint source allows it explicitly; any other
// "http" endpoint is reached over HTTPS (default port 443).
//
// Requests and answers are traced at the level that RPC_TRACE_LEVEL names
// ("info", "warn", "error"; otherwise debug), with the contents of
// "Password", "JWT" and "Token" elements and the "cipher" of "Url" elements
// replaced by asterisks. Answers larger than kMaxAnswerBytes fail.
//
// Failures: a transport failure (connect, TLS, I/O, time-out, an HTTP status
// other than 200) is 0x12700AE "Failed to establish connection with Veltora
// Cloud Storage." over 0x1270002 (field "Code": the fault code); other
// failures of the HTTP exchange are 0x1270002; an answer that is not UTF-8
// is 0xE60004.
#pragma once

#include <cstdint>
#include <memory>

#include "common/error.h"
#include "common/non_copyable.h"
#include "common/ustring.h"
#include "net/uri_parts.h"
#include "online/account_config.h"

namespace Backup::Online {

inline constexpr std::uint64_t kMaxAnswerBytes = 1u << 20;
inline constexpr int kConnectionTimeoutSeconds = 300;

struct PostData {
  Common::UString Body;
  Common::UString ContentType;
};

class UriHolder : public Common::NonCopyable {
 public:
  virtual ~UriHolder() = default;
  // The endpoint; parse errors are thrown.
  virtual Common::UriParts GetUri() = 0;
  // Whether an "http" endpoint on a host that is not a loopback address may
  // be reached without TLS.
  virtual bool AllowsPlainHttp() { return false; }
};

class ProxySettingsGetter {
 public:
  virtual ~ProxySettingsGetter() = default;
  virtual std::unique_ptr<ProxySettings> GetProxySettings() = 0;
};

class HttpConnection : public Common::NonCopyable {
 public:
  virtual ~HttpConnection() = default;
  // Posts the document and returns the answer body.
  virtual Common::UString SendPostRequest(const PostData& data) = 0;
};

class HttpConnectionFactory : public Common::NonCopyable {
 public:
  virtual ~HttpConnectionFactory() = default;
  virtual std::unique_ptr<HttpConnection> Create() = 0;
};

// Replaces the factory of the kind.
void SetInstance(std::shared_ptr<HttpConnectionFactory> factory, int kind);
// The factory of the kind; 0x12700B0 "Internal error: The HTTP connection
// factory is not initialized." when there is none.
std::shared_ptr<HttpConnectionFactory> GetInstance(int kind);

// Takes the endpoint source over (the holder is emptied).
std::shared_ptr<HttpConnectionFactory> CreateHttpConnectionFactory(std::unique_ptr<UriHolder>& uris, int timeoutSeconds,
                                                                   std::shared_ptr<ProxySettingsGetter> proxies);

// The endpoint of a configuration, read anew for every connection.
std::unique_ptr<UriHolder> CreateDynamicUriHolder(std::shared_ptr<Cfg::AccountServer> configuration);
// A source that always answers a disabled proxy.
std::shared_ptr<ProxySettingsGetter> CreateFixedProxySettingsGetter();

// Start-up: for kind 1, then kind 2, the configuration of the kind (from the
// registry key as it is now) behind a DynamicUriHolder, a factory with the
// connection time-out and a disabled proxy, registered with SetInstance.
void RegisterAccountServiceFactories();

// Whether the endpoint is reached without TLS: scheme exactly "http" and a
// loopback host ("localhost", 127.0.0.0/8, ::1), or `allowPlainHttp`.
bool UsesPlainHttp(const Common::UriParts& endpoint, bool allowPlainHttp);

// The document with the text of every "Password", "JWT" and "Token" element
// and the "cipher" value inside "Url" elements replaced by asterisks.
Common::UString MaskSecrets(const Common::UString& document);

}  // namespace Backup::Online
