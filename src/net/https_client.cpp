/*
 * Turns Boost.Beast's asynchronous operations into blocking calls: a step starts one operation
 * whose handler stores its error in a local, runs the client's own io_context until no work is
 * left, then looks at that error. Send opens a connection when there is none and hands it to
 * Exchange; an exception there drops the connection. At most one of stream_ and plainStream_ is
 * set, and buffer_ keeps bytes read ahead on that connection. Close saves the TLS session, which
 * the next Open offers again. Failures of a connection or an exchange are built in Fail.
 */
#include "net/https_client.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <optional>

#include "net/ssl_utils.h"

namespace Network {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// The order of the fields is the order in which Fail passes its values: the kind first, then the
// fault code.
const Common::ErrorFieldKind kTransportFields("Kind,Code,$module", {{"Kind", Common::ErrorFieldType::Text},
                                                                    {"Code", Common::ErrorFieldType::Number}});

// Time given to the TLS close alert exchange when a connection is closed.
constexpr std::chrono::milliseconds kCloseTimeout{1000};

class TlsContextImpl : public TlsContext {
 public:
  TlsContextImpl() : context(asio::ssl::context::tls_client) {}
  asio::ssl::context context;
};

struct SessionFree {
  void operator()(SSL_SESSION* session) const { SSL_SESSION_free(session); }
};
using SessionPtr = std::unique_ptr<SSL_SESSION, SessionFree>;

[[noreturn]] void Fail(const char* kind, int faultCode, const std::string& text, const Common::Error& reason,
                       Common::ErrorLocation location) {
  Common::Error error(kErrorHttpsTransport, text.c_str(), kTransportFields, {kind, faultCode}, location);
  if (reason.IsFailure()) error.AddReason(reason);
  Common::ThrowError(error);
}

Common::Error Cause(const error_code& ec) { return Common::Error(kErrorSsl, ec.message().c_str(), ERROR_LOCATION); }

// A colon in the host marks an IPv6 literal, which needs brackets to set it apart from the port:
// ::1 and 443 give [::1]:443.
std::string JoinHostPort(const std::string& host, std::uint16_t port) {
  const bool ipv6 = host.find(':') != std::string::npos;
  return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::string EncodeBasic(const std::string& user, const std::string& password) {
  std::string plain = user + ":" + password;
  // Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock adds a NUL.
  // For a:bcd, 5 bytes, 4 * (7 / 3) + 1 = 9 are reserved, and the resize below cuts that to 8.
  std::string encoded(4 * ((plain.size() + 2) / 3) + 1, '\0');
  const int length =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                      reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  OPENSSL_cleanse(plain.data(), plain.size());
  encoded.resize(length > 0 ? static_cast<std::size_t>(length) : 0);
  return encoded;
}

class HttpsClientImpl : public HttpsClient {
 public:
  HttpsClientImpl(HttpsClientOptions options, std::shared_ptr<TlsContextImpl> context)
      : options_(std::move(options)), context_(std::move(context)) {}
  ~HttpsClientImpl() override {
    Close();
    if (!options_.proxyPassword.empty()) OPENSSL_cleanse(options_.proxyPassword.data(), options_.proxyPassword.size());
  }

  HttpsResponse Send(const HttpsRequest& request) override {
    const http::verb verb = http::string_to_verb(request.method);
    if (verb == http::verb::unknown) {
      Fail("http", kFaultTransportError, "Unknown HTTP method: " + request.method, Common::Error(), ERROR_LOCATION);
    }
    if (!IsOpen()) Open();
    try {
      return plainStream_ ? Exchange(*plainStream_, verb, request) : Exchange(*stream_, verb, request);
    } catch (...) {
      Abort();
      throw;
    }
  }

  bool IsOpen() const override { return stream_ != nullptr || plainStream_ != nullptr; }

  void Close() override {
    if (plainStream_) {
      error_code ignored;
      plainStream_->socket().shutdown(tcp::socket::shutdown_both, ignored);
      Abort();
      return;
    }
    if (!stream_) return;
    SSL* ssl = stream_->native_handle();
    // By now the reads have also picked up tickets that a TLS 1.3 server sends after the
    // handshake. SSL_get1_session adds a reference, which saved_ owns and frees.
    if (SSL_SESSION* session = SSL_get1_session(ssl)) saved_.reset(session);
    // The outcome of the alert exchange is ignored, but the expiry keeps a silent peer from
    // holding up Run, and with it the destructor.
    beast::get_lowest_layer(*stream_).expires_after(kCloseTimeout);
    stream_->async_shutdown([](const error_code&) {});
    Run();
    Abort();
  }

  std::uint64_t ConnectionCount() const override { return connections_; }

 private:
  // Runs the outstanding operation to its end; every operation is bounded by
  // the stream's expiry or, for the resolver, by run_for.
  void Run() {
    // An io_context that ran out of work stays stopped, and run would return at once without this.
    io_.restart();
    io_.run();
  }

  // Leftover bytes and queued OpenSSL errors belong to the old connection. If kept, the bytes
  // would be read as the start of the next answer and the errors could show up as the cause of a
  // later failure.
  void Abort() {
    stream_.reset();
    plainStream_.reset();
    buffer_.clear();
    ERR_clear_error();
  }

  // One deadline covers resolving, connecting, the tunnel and the handshake together, so a slow
  // step leaves less time for the next. The stream becomes a member only after the last step, so
  // IsOpen stays false after a failure.
  void Open() {
    const auto deadline = std::chrono::steady_clock::now() + options_.connectTimeout;
    const bool viaProxy = !options_.plain && !options_.proxyHost.empty();
    const std::string& host = viaProxy ? options_.proxyHost : options_.host;
    const std::uint16_t port = viaProxy ? options_.proxyPort : options_.port;

    tcp::resolver resolver(io_);
    // would_block stands for a handler that has not run yet; if it is still there after run_until,
    // the time is up.
    error_code ec = asio::error::would_block;
    tcp::resolver::results_type endpoints;
    resolver.async_resolve(host, std::to_string(port), [&](const error_code& e, tcp::resolver::results_type r) {
      ec = e;
      endpoints = std::move(r);
    });
    io_.restart();
    io_.run_until(deadline);
    if (ec == asio::error::would_block) {
      // The handler refers to ec and endpoints in this stack frame, so after the cancel it must
      // run before Fail unwinds them.
      resolver.cancel();
      Run();
      Fail("timeout", kFaultSystemError, "Timed out resolving " + host, Common::Error(), ERROR_LOCATION);
    }
    if (ec) Fail("connect", kFaultSystemError, "Failed to resolve " + host, Cause(ec), ERROR_LOCATION);

    beast::tcp_stream tcpStream(io_);
    tcpStream.expires_at(deadline);
    tcpStream.async_connect(endpoints, [&](const error_code& e, const tcp::endpoint&) { ec = e; });
    Run();
    if (ec == beast::error::timeout) {
      Fail("timeout", kFaultSystemError, "Timed out connecting to " + JoinHostPort(host, port), Common::Error(),
           ERROR_LOCATION);
    }
    if (ec) {
      Fail("connect", kFaultSystemError, "Failed to connect to " + JoinHostPort(host, port), Cause(ec), ERROR_LOCATION);
    }
    if (options_.plain) {
      plainStream_ = std::make_unique<beast::tcp_stream>(std::move(tcpStream));
      ++connections_;
      return;
    }
    if (viaProxy) OpenTunnel(tcpStream, deadline);

    auto stream = std::make_unique<beast::ssl_stream<beast::tcp_stream>>(std::move(tcpStream), context_->context);
    SSL* ssl = stream->native_handle();
    // Parsing decides whether the host is an IP literal. Such a host is checked against the IP
    // addresses in the certificate and sent without SNI, which carries only DNS names.
    error_code parse;
    asio::ip::make_address(options_.host, parse);
    const bool ipLiteral = !parse;
    bool configured;
    if (ipLiteral) {
      configured = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), options_.host.c_str()) == 1;
    } else {
      SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      configured =
          SSL_set_tlsext_host_name(ssl, options_.host.c_str()) == 1 && SSL_set1_host(ssl, options_.host.c_str()) == 1;
    }
    if (!configured) {
      Fail("tls", kFaultSystemError, kTextHandshakeFailed, GetSslErrors("The server name cannot be checked"),
           ERROR_LOCATION);
    }
    if (saved_) SSL_set_session(ssl, saved_.get());
    beast::get_lowest_layer(*stream).expires_at(deadline);
    stream->async_handshake(asio::ssl::stream_base::client, [&](const error_code& e) { ec = e; });
    Run();
    if (ec) {
      // Read before Fail unwinds the stream that owns ssl. It adds why a certificate was rejected,
      // which ec describes only in general terms.
      const long verify = SSL_get_verify_result(ssl);
      std::string detail = ec == beast::error::timeout ? std::string("time-out") : ec.message();
      if (verify != X509_V_OK) detail += std::string(": ") + X509_verify_cert_error_string(verify);
      ERR_clear_error();
      Fail(ec == beast::error::timeout ? "timeout" : "tls", kFaultSystemError, kTextHandshakeFailed,
           Common::Error(kErrorSsl, detail.c_str(), ERROR_LOCATION), ERROR_LOCATION);
    }
    stream_ = std::move(stream);
    ++connections_;
  }

  // Asks the proxy for a tunnel to the server; the TLS handshake then runs
  // through it.
  void OpenTunnel(beast::tcp_stream& tcpStream, std::chrono::steady_clock::time_point deadline) {
    const std::string target = JoinHostPort(options_.host, options_.port);
    http::request<http::empty_body> connect{http::verb::connect, target, 11};
    connect.set(http::field::host, target);
    if (!options_.proxyUser.empty()) {
      std::string credentials = "Basic " + EncodeBasic(options_.proxyUser, options_.proxyPassword);
      connect.set(http::field::proxy_authorization, credentials);
      OPENSSL_cleanse(credentials.data(), credentials.size());
    }
    error_code ec;
    tcpStream.expires_at(deadline);
    http::async_write(tcpStream, connect, [&](const error_code& e, std::size_t) { ec = e; });
    Run();
    http::response_parser<http::empty_body> parser;
    parser.skip(true);  // the answer to CONNECT has no body
    if (!ec) {
      http::async_read_header(tcpStream, buffer_, parser, [&](const error_code& e, std::size_t) { ec = e; });
      Run();
    }
    const std::string proxy = JoinHostPort(options_.proxyHost, options_.proxyPort);
    if (ec == beast::error::timeout) {
      Fail("timeout", kFaultSystemError, "Timed out opening a tunnel through the proxy " + proxy, Common::Error(),
           ERROR_LOCATION);
    }
    if (ec)
      Fail("proxy", kFaultSystemError, "Failed to open a tunnel through the proxy " + proxy, Cause(ec), ERROR_LOCATION);
    const unsigned status = parser.get().result_int();
    if (status / 100 != 2) {
      Fail("proxy", kFaultTransportError,
           "The proxy " + proxy + " refused the tunnel with the status " + std::to_string(status), Common::Error(),
           ERROR_LOCATION);
    }
    // A TLS server speaks only after the client's hello. Also, the TLS stream reads from the
    // socket and not from buffer_, so bytes already taken in here would be missing from the
    // handshake.
    if (buffer_.size() != 0) {
      Fail("proxy", kFaultTransportError, "The proxy " + proxy + " sent data before the TLS handshake", Common::Error(),
           ERROR_LOCATION);
    }
  }

  // One request and its answer over the open connection (TLS or plain).
  template <class Stream>
  HttpsResponse Exchange(Stream& stream, http::verb verb, const HttpsRequest& request) {
    http::request<http::string_body> message{verb, request.target.empty() ? "/" : request.target, 11};
    message.set(http::field::host, JoinHostPort(options_.host, options_.port));
    // set replaces a field of the same name, so a Host given by the caller wins over the one
    // above, and of repeated names the last value stays.
    for (const auto& [name, value] : request.headers) message.set(name, value);
    message.body() = request.body;
    message.keep_alive(true);
    message.prepare_payload();

    error_code ec;
    auto& lowest = beast::get_lowest_layer(stream);
    lowest.expires_after(options_.ioTimeout);
    http::async_write(stream, message, [&](const error_code& e, std::size_t) { ec = e; });
    Run();
    if (ec) ThrowIoFailure(ec, "Failed to send the request");

    http::response_parser<http::string_body> parser;
    const std::uint64_t cap = options_.maxAnswerBytes;
    // The header gets the smaller of the cap and 64 KiB, so narrowing to 32 bits loses nothing:
    // the default 16777216 gives 65536, a cap of 1000 gives 1000.
    parser.header_limit(static_cast<std::uint32_t>(std::min<std::uint64_t>(cap, 64 * 1024)));
    parser.body_limit(cap);
    lowest.expires_after(options_.ioTimeout);
    http::async_read(stream, buffer_, parser, [&](const error_code& e, std::size_t) { ec = e; });
    Run();
    if (ec == http::error::body_limit || ec == http::error::header_limit || ec == http::error::buffer_overflow) {
      Fail("limit", kFaultSystemError, kTextReadLimit, Common::Error(), ERROR_LOCATION);
    }
    if (ec) ThrowIoFailure(ec, "Failed to read the answer");

    http::response<http::string_body> answer = parser.release();
    HttpsResponse response;
    response.status = static_cast<int>(answer.result_int());
    for (const auto& field : answer) response.headers.emplace_back(field.name_string(), field.value());
    response.body = std::move(answer.body());
    // Close destroys the object behind stream and lowest, so neither may be used after it; the
    // response no longer depends on them.
    if (!answer.keep_alive()) Close();
    return response;
  }

  [[noreturn]] void ThrowIoFailure(const error_code& ec, const char* what) {
    if (ec == beast::error::timeout)
      Fail("timeout", kFaultSystemError, std::string(what) + ": time-out", Common::Error(), ERROR_LOCATION);
    // Errors of the HTTP category are parse errors except for end_of_stream and partial_message.
    // Those mean that the peer closed before or within the answer, and they count as I/O failures
    // below.
    if (ec.category() == http::make_error_code(http::error::end_of_stream).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message) {
      Fail("http", kFaultTransportError, std::string(what) + ": malformed HTTP answer", Cause(ec), ERROR_LOCATION);
    }
    Fail("io", kFaultSystemError, what, Cause(ec), ERROR_LOCATION);
  }

  HttpsClientOptions options_;
  // The TLS context and the io_context are declared before the streams that use them, so they are
  // destroyed after them.
  std::shared_ptr<TlsContextImpl> context_;
  asio::io_context io_;
  std::unique_ptr<beast::ssl_stream<beast::tcp_stream>> stream_;
  std::unique_ptr<beast::tcp_stream> plainStream_;  // instead of stream_ when plain
  beast::flat_buffer buffer_;
  SessionPtr saved_;
  std::uint64_t connections_ = 0;
};

}  // namespace

std::shared_ptr<TlsContext> GetEmptySslContext() {
  InitializeSsl();
  std::shared_ptr<TlsContextImpl> holder;
  try {
    // The asio constructor reports failure by an exception; turning it into an empty holder lets
    // it share the error below with a refused protocol version.
    holder = std::make_shared<TlsContextImpl>();
  } catch (const boost::system::system_error&) {
    holder.reset();
  }
  SSL_CTX* context = holder ? holder->context.native_handle() : nullptr;
  if (!context || SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1) {
    ERR_clear_error();
    Common::ThrowError(Common::Error(kErrorSslContext, u"Internal error: 'SSL_CTX_new' has failed.",
                                     ERROR_LOCATION_AT("GetEmptySslContext", __LINE__)));
  }
  // A missing default store only means that no peer will verify.
  SSL_CTX_set_default_verify_paths(context);
  // Loading the default paths may leave entries in the thread's error queue, which a later failure
  // could pick up as its cause.
  ERR_clear_error();
  // Without SSL_VERIFY_PEER a client handshake goes through whatever certificate the server shows,
  // and the host check set in Open would not stop it.
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_CLIENT);
  return holder;
}

std::unique_ptr<HttpsClient> CreateHttpsClient(HttpsClientOptions options) {
  if (!options.context) options.context = GetEmptySslContext();
  // The cast is unchecked: a context passed in must come from GetEmptySslContext, as another
  // subclass of TlsContext would be misread. The pointer is taken before options is moved from.
  auto context = std::static_pointer_cast<TlsContextImpl>(options.context);
  return std::make_unique<HttpsClientImpl>(std::move(options), std::move(context));
}

}  // namespace Network
