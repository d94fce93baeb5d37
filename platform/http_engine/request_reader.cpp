#include "platform/http_engine/request_reader.h"

#include <optional>

#include <boost/beast/core/string.hpp>

namespace HttpEngine {
namespace {

namespace http = boost::beast::http;

std::optional<std::uint8_t> MethodByte(http::verb verb) {
  switch (verb) {
    case http::verb::get: return 0;
    case http::verb::head: return 1;
    case http::verb::post: return 2;
    case http::verb::put: return 3;
    case http::verb::delete_: return 4;
    case http::verb::mkcol: return 5;
    case http::verb::copy: return 6;
    case http::verb::move: return 7;
    case http::verb::options: return 8;
    case http::verb::propfind: return 9;
    case http::verb::proppatch: return 10;
    case http::verb::lock: return 11;
    case http::verb::unlock: return 12;
    case http::verb::trace: return 13;
    case http::verb::connect: return 14;
    case http::verb::patch: return 15;
    default: return std::nullopt;
  }
}

}  // namespace

void ConfigureParser(RequestParser& parser) {
  parser.header_limit(kHeaderLimit);
  parser.body_limit(kMaxRequestBody);
}

HeadCheck CheckHead(const RequestParser& parser) {
  HeadCheck head;
  const auto& request = parser.get();
  head.version = request.version() == 10 ? kHttp10 : kHttp11;
  head.keepAlive = request.keep_alive();
  if (request.version() != 10 && request.version() != 11) {
    head.status = 505;
    return head;
  }
  const auto method = MethodByte(request.method());
  if (!method) {
    head.status = 501;
    return head;
  }
  head.method = *method;
  if (request.target().size() > kTargetLimit) {
    head.status = 414;
    return head;
  }
  const std::string_view target = request.target();
  head.path = target.substr(0, target.find('?'));
  head.expectContinue = !parser.is_done() && head.version == kHttp11 &&
                        boost::beast::iequals(request[http::field::expect], "100-continue");
  return head;
}

unsigned StatusForReadError(const boost::system::error_code& error) {
  if (error == http::error::header_limit) return 431;
  if (error == http::error::body_limit) return 413;
  if (error == http::error::end_of_stream || error == http::error::partial_message ||
      error == http::error::short_read) {
    return 0;
  }
  if (error.category() == make_error_code(http::error::bad_method).category()) return 400;
  return 0;  // a socket error or a time-out
}

std::unique_ptr<Request> TakeRequest(RequestParser& parser, const HeadCheck& head, const std::string& peer,
                                     bool secure) {
  auto& message = parser.get();
  auto request = std::make_unique<Request>();
  request->method = head.method;
  request->version = head.version;
  request->target = std::string(message.target());
  const std::size_t q = request->target.find('?');
  request->path = request->target.substr(0, q);
  if (q != std::string::npos) request->query = request->target.substr(q + 1);
  request->peer = peer;
  request->secure = secure;
  request->headers.reserve(8);
  for (const auto& field : message) request->headers.emplace_back(field.name_string(), field.value());
  if (!message.body().empty()) {
    auto bytes = std::make_shared<std::vector<unsigned char>>(std::move(message.body()));
    request->body.size = bytes->size();
    request->body.data = std::shared_ptr<unsigned char>(bytes, bytes->data());
  }
  return request;
}

}  // namespace HttpEngine
