#include "online/plain_http_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <optional>

namespace Backup::Online {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

const Common::ErrorFieldKind kTransportFields("Kind,Code,$module", {{"Kind", Common::ErrorFieldType::Text},
                                                                    {"Code", Common::ErrorFieldType::Number}});

[[noreturn]] void Fail(const char* kind, int faultCode, const std::string& text, const error_code& ec,
                       Common::ErrorLocation location) {
  const std::string full = ec ? text + ": " + ec.message() : text;
  Common::ThrowError(
      Common::Error(Network::kErrorHttpsTransport, full.c_str(), kTransportFields, {kind, faultCode}, location));
}

class PlainHttpClient : public Network::HttpsClient {
 public:
  explicit PlainHttpClient(Network::HttpsClientOptions options) : options_(std::move(options)) {}

  Network::HttpsResponse Send(const Network::HttpsRequest& request) override {
    if (!stream_) Open();
    try {
      return Exchange(request);
    } catch (...) {
      Close();
      throw;
    }
  }

  bool IsOpen() const override { return stream_ != nullptr; }

  void Close() override {
    if (!stream_) return;
    error_code ignored;
    stream_->socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.reset();
    buffer_.clear();
  }

  std::uint64_t ConnectionCount() const override { return connections_; }

 private:
  void Run() {
    io_.restart();
    io_.run();
  }

  void Open() {
    const auto deadline = std::chrono::steady_clock::now() + options_.connectTimeout;
    tcp::resolver resolver(io_);
    error_code ec = asio::error::would_block;
    tcp::resolver::results_type endpoints;
    resolver.async_resolve(options_.host, std::to_string(options_.port),
                           [&](const error_code& e, tcp::resolver::results_type r) {
                             ec = e;
                             endpoints = std::move(r);
                           });
    io_.restart();
    io_.run_until(deadline);
    if (ec == asio::error::would_block) {
      resolver.cancel();
      Run();
      Fail("timeout", Network::kFaultSystemError, "Timed out resolving " + options_.host, error_code(), ERROR_LOCATION);
    }
    if (ec) Fail("connect", Network::kFaultSystemError, "Failed to resolve " + options_.host, ec, ERROR_LOCATION);
    auto stream = std::make_unique<beast::tcp_stream>(io_);
    stream->expires_at(deadline);
    stream->async_connect(endpoints, [&](const error_code& e, const tcp::endpoint&) { ec = e; });
    Run();
    const std::string target = options_.host + ":" + std::to_string(options_.port);
    if (ec == beast::error::timeout) {
      Fail("timeout", Network::kFaultSystemError, "Timed out connecting to " + target, error_code(), ERROR_LOCATION);
    }
    if (ec) Fail("connect", Network::kFaultSystemError, "Failed to connect to " + target, ec, ERROR_LOCATION);
    stream_ = std::move(stream);
    ++connections_;
  }

  Network::HttpsResponse Exchange(const Network::HttpsRequest& request) {
    const http::verb verb = http::string_to_verb(request.method);
    http::request<http::string_body> message{verb == http::verb::unknown ? http::verb::post : verb,
                                             request.target.empty() ? "/" : request.target, 11};
    message.set(http::field::host, options_.host + ":" + std::to_string(options_.port));
    for (const auto& [name, value] : request.headers) message.set(name, value);
    message.body() = request.body;
    message.keep_alive(true);
    message.prepare_payload();

    error_code ec;
    stream_->expires_after(options_.ioTimeout);
    http::async_write(*stream_, message, [&](const error_code& e, std::size_t) { ec = e; });
    Run();
    if (ec) ThrowIoFailure(ec, "Failed to send the request");

    http::response_parser<http::string_body> parser;
    const std::uint64_t cap = options_.maxAnswerBytes;
    parser.header_limit(static_cast<std::uint32_t>(std::min<std::uint64_t>(cap, 64 * 1024)));
    parser.body_limit(cap);
    stream_->expires_after(options_.ioTimeout);
    http::async_read(*stream_, buffer_, parser, [&](const error_code& e, std::size_t) { ec = e; });
    Run();
    if (ec == http::error::body_limit || ec == http::error::header_limit || ec == http::error::buffer_overflow) {
      Fail("limit", Network::kFaultSystemError, Network::kTextReadLimit, error_code(), ERROR_LOCATION);
    }
    if (ec) ThrowIoFailure(ec, "Failed to read the answer");

    http::response<http::string_body> answer = parser.release();
    Network::HttpsResponse response;
    response.status = static_cast<int>(answer.result_int());
    for (const auto& field : answer) response.headers.emplace_back(field.name_string(), field.value());
    response.body = std::move(answer.body());
    if (!answer.keep_alive()) Close();
    return response;
  }

  [[noreturn]] void ThrowIoFailure(const error_code& ec, const char* what) {
    if (ec == beast::error::timeout) {
      Fail("timeout", Network::kFaultSystemError, std::string(what) + ": time-out", error_code(), ERROR_LOCATION);
    }
    if (ec.category() == http::make_error_code(http::error::end_of_stream).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message) {
      Fail("http", Network::kFaultTransportError, std::string(what) + ": malformed HTTP answer", ec, ERROR_LOCATION);
    }
    Fail("io", Network::kFaultSystemError, what, ec, ERROR_LOCATION);
  }

  Network::HttpsClientOptions options_;
  asio::io_context io_;
  std::unique_ptr<beast::tcp_stream> stream_;
  beast::flat_buffer buffer_;
  std::uint64_t connections_ = 0;
};

}  // namespace

std::unique_ptr<Network::HttpsClient> CreatePlainHttpClient(Network::HttpsClientOptions options) {
  return std::make_unique<PlainHttpClient>(std::move(options));
}

}  // namespace Backup::Online
