#include "platform/http_engine/request_reader.h"

#include <cctype>
#include <optional>
#include <vector>

#include <boost/beast/core/string.hpp>

namespace HttpEngine {
namespace {

namespace http = boost::beast::http;
using RequestFields = RequestParser::value_type::fields_type;

std::optional<std::uint8_t> MethodByte(http::verb verb) {
  switch (verb) {
    case http::verb::get: return kMethodGet;
    case http::verb::head: return kMethodHead;
    case http::verb::post: return kMethodPost;
    case http::verb::put: return kMethodPut;
    case http::verb::delete_: return kMethodDelete;
    case http::verb::mkcol: return kMethodMkcol;
    case http::verb::copy: return kMethodCopy;
    case http::verb::move: return kMethodMove;
    case http::verb::options: return kMethodOptions;
    case http::verb::propfind: return kMethodPropfind;
    case http::verb::proppatch: return kMethodProppatch;
    case http::verb::lock: return kMethodLock;
    case http::verb::unlock: return kMethodUnlock;
    case http::verb::trace: return kMethodTrace;
    case http::verb::connect: return kMethodConnect;
    case http::verb::patch: return kMethodPatch;
    default: return std::nullopt;
  }
}

// Makes `name` the header name `sent` with each word capitalised and the rest
// in lower case ("content-type" and "CONTENT-TYPE" become "Content-Type"), so
// that callers find a header by one spelling whatever letter case the client
// sent. Field names are tokens, so ASCII case is all there is.
void AssignCapitalised(std::string_view sent, std::string& name) {
  name.resize(sent.size());
  bool wordStart = true;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    char c = sent[i];
    if (wordStart && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!wordStart && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    name[i] = c;
    wordStart = c == '-';
  }
}

// The transfer codings of a request, in order, from every Transfer-Encoding
// line, lower-cased; parameters are kept (a coding with one is unknown).
std::vector<std::string> TransferCodings(const RequestFields& fields) {
  std::vector<std::string> codings;
  for (auto it = fields.find(http::field::transfer_encoding);
       it != fields.end() && it->name() == http::field::transfer_encoding; ++it) {
    std::string_view list = it->value();
    while (!list.empty()) {
      const std::size_t comma = list.find(',');
      std::string_view item = list.substr(0, comma);
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (item.empty()) continue;
      std::string coding(item);
      for (char& c : coding) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      codings.push_back(std::move(coding));
    }
  }
  return codings;
}

// The fields of a request head that decide whether it is served, found in
// one pass over its fields.
struct FieldSummary {
  std::size_t hosts = 0;
  bool transferEncoding = false;
  bool contentLength = false;
  std::string_view expect;  // the first Expect field's value
};

FieldSummary Summarise(const RequestFields& fields) {
  FieldSummary summary;
  for (const auto& field : fields) {
    switch (field.name()) {
      case http::field::host: ++summary.hosts; break;
      case http::field::transfer_encoding: summary.transferEncoding = true; break;
      case http::field::content_length: summary.contentLength = true; break;
      case http::field::expect:
        if (summary.expect.data() == nullptr) summary.expect = field.value();
        break;
      default: break;
    }
  }
  return summary;
}

// How the body of a request is framed, checked as RFC 9112 section 6 asks:
// 0 when the framing is sound; 400 for Transfer-Encoding together with
// Content-Length, an empty coding list, or chunked twice or not last (the
// body's end is unknown); 501 for any coding before the final chunked (the
// engine decodes no other).
unsigned CheckBodyFraming(const RequestFields& fields, const FieldSummary& summary) {
  if (!summary.transferEncoding) return 0;
  if (summary.contentLength) return 400;
  const std::vector<std::string> codings = TransferCodings(fields);
  if (codings.empty() || codings.back() != "chunked") return 400;
  for (std::size_t i = 0; i + 1 < codings.size(); ++i) {
    if (codings[i] == "chunked") return 400;
  }
  return codings.size() == 1 ? 0 : 501;
}

}  // namespace

std::size_t EmptyLinesAtStart(std::string_view buffered) {
  std::size_t skipped = 0;
  for (;;) {
    if (buffered.substr(skipped, 2) == "\r\n") {
      skipped += 2;
    } else if (buffered.substr(skipped, 1) == "\n") {
      skipped += 1;
    } else {
      return skipped;
    }
  }
}

void MakeParser(std::optional<RequestParser>& parser, std::pmr::memory_resource* memory) {
  parser.emplace(std::piecewise_construct, std::make_tuple(),
                 std::make_tuple(std::pmr::polymorphic_allocator<char>(memory)));
  parser->header_limit(kHeaderLimit);
  parser->body_limit(kMaxRequestBody);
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
  const FieldSummary fields = Summarise(request.base());
  // One Host, and in HTTP/1.1 always one.
  if (fields.hosts > 1 || (fields.hosts == 0 && head.version == kHttp11)) {
    head.status = 400;
    return head;
  }
  if (const unsigned status = CheckBodyFraming(request.base(), fields)) {
    head.status = status;
    return head;
  }
  const std::string_view target = request.target();
  head.path = target.substr(0, target.find('?'));
  head.expectContinue =
      !parser.is_done() && head.version == kHttp11 && boost::beast::iequals(fields.expect, "100-continue");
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

void FillRequest(RequestParser& parser, const HeadCheck& head, const PeerAddress& peer, bool secure,
                 Request& request) {
  auto& message = parser.get();
  request.method = head.method;
  request.version = head.version;
  request.target.assign(message.target());
  const std::string_view target = request.target;
  const std::size_t q = target.find('?');
  request.path.assign(target.substr(0, q));
  request.query.assign(q == std::string_view::npos ? std::string_view() : target.substr(q + 1));
  request.peer = peer;
  request.secure = secure;
  {
    HeaderListRefill headers(request.headers);
    for (const auto& field : message) {
      auto& [name, value] = headers.Next();
      AssignCapitalised(field.name_string(), name);
      value.assign(field.value());
    }
  }
  request.body = Block();
  if (!message.body().empty()) {
    auto bytes = std::make_shared<BodyBytes>(std::move(message.body()));
    request.body.size = bytes->size();
    request.body.data = std::shared_ptr<unsigned char>(bytes, bytes->data());
  }
}

}  // namespace HttpEngine
