// An HTTP/1.1 client over TLS for the online services (the registration
// server, the account service); plain HTTP only where the caller asks for it
// (HttpsClientOptions::plain).
//
// Every connection verifies its peer: the certificate chain must lead to an
// authority of the system's trust store (OpenSSL's default paths, so the
// variables SSL_CERT_FILE and SSL_CERT_DIR are honoured) and the certificate
// must be issued for the host the caller names (a DNS name, or an IP address
// when the host is an IP literal). Names are sent as SNI. Only TLS 1.2 and
// newer are spoken. There is no way to switch verification off.
//
// A client keeps one connection: it is opened by the first Send (TCP, the
// CONNECT tunnel through an HTTP proxy when one is set, then the TLS
// handshake) and kept open while the server allows keep-alive. Connecting,
// each write and each read are bounded by time-outs; an answer larger than
// the cap fails. A client is used by one thread at a time.
//
// Failures are thrown as Common::Error kErrorHttpsTransport: the text says
// what failed (a TLS handshake failure reads "problem starting SSL connection
// (client mode)", an answer over the cap "Read more than limit!"), the number
// field "Code" holds the XML-RPC fault code of the failure (-32400 system
// error: connect, TLS, I/O, time-out, size; -32300 transport error: a
// malformed answer or a refused tunnel) and the text field "Kind" one of
// "connect", "proxy", "tls", "io", "timeout", "limit", "http". The cause, when
// there is one, is the reason. No secret (the proxy password) is ever part of
// an error text.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"

namespace Network {

inline constexpr std::uint32_t kErrorHttpsTransport = 0x30450;
inline constexpr std::uint32_t kErrorSslContext = 0x9800C8;

// XML-RPC fault codes of the interoperability convention.
inline constexpr int kFaultTransportError = -32300;
inline constexpr int kFaultSystemError = -32400;

// Texts of the failures that callers and tests look for.
inline constexpr const char* kTextHandshakeFailed = "problem starting SSL connection (client mode)";
inline constexpr const char* kTextReadLimit = "Read more than limit!";

// A client TLS context: peer verification against the system's trust store,
// TLS 1.2 at least. Shared by the connections made with it.
class TlsContext {
 public:
  virtual ~TlsContext() = default;
};

// A new context; throws 0x9800C8 "Internal error: 'SSL_CTX_new' has failed."
// when OpenSSL cannot make one.
std::shared_ptr<TlsContext> GetEmptySslContext();

struct HttpsClientOptions {
  std::string host;  // server host name or IP literal (IPv6 without brackets)
  std::uint16_t port = 443;
  // An HTTP proxy that is asked for a CONNECT tunnel; empty host: direct.
  std::string proxyHost;
  std::uint16_t proxyPort = 0;
  // Basic authentication towards the proxy; sent only when the user is set.
  std::string proxyUser;
  std::string proxyPassword;
  std::chrono::milliseconds connectTimeout{30000};  // resolve, TCP, tunnel, handshake
  std::chrono::milliseconds ioTimeout{60000};       // each request write and answer read
  std::uint64_t maxAnswerBytes = 16u << 20;         // header and body of one answer
  std::shared_ptr<TlsContext> context;              // none: a new context
  // Plain HTTP without TLS (no proxy tunnel either): only for endpoints the
  // caller has decided may be reached so, such as services on loopback.
  bool plain = false;
};

struct HttpsRequest {
  std::string method = "POST";
  std::string target = "/";
  std::vector<std::pair<std::string, std::string>> headers;  // besides Host and Content-Length
  std::string body;
};

struct HttpsResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

class HttpsClient {
 public:
  virtual ~HttpsClient() = default;
  // Sends the request and reads the whole answer (any status). Opens the
  // connection first when none is open; a failure closes it.
  virtual HttpsResponse Send(const HttpsRequest& request) = 0;
  virtual bool IsOpen() const = 0;
  // Sends the TLS close alert and closes the socket; the TLS session is kept
  // and offered again by the next connection.
  virtual void Close() = 0;
  // How many connections (TLS handshakes) this client has made.
  virtual std::uint64_t ConnectionCount() const = 0;
};

// Throws 0x9800C8 when the options carry no context and none can be made.
std::unique_ptr<HttpsClient> CreateHttpsClient(HttpsClientOptions options);

}  // namespace Network
