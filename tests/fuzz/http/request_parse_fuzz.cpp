// Raw bytes through the engine's request reading: the parser with the
// engine's limits, the head checks, routing over exact, wildcard and regular
// expression patterns, the finished request, and the model's URI parsing and
// request line of its target.
#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <optional>
#include <string_view>

#include "http/handler_store.h"
#include "http/method.h"
#include "http/trace.h"
#include "http/uri.h"
#include "platform/http_engine/request_reader.h"
#include "platform/http_engine/router.h"

namespace {

class NoHandler final : public HttpEngine::Handler {
 public:
  std::shared_ptr<HttpEngine::Job> Handle(HttpEngine::Request&, HttpEngine::Completion&) override {
    return nullptr;
  }
};

class Routes final : public HttpEngine::RouteTable {
 public:
  void Visit(HttpEngine::RouteVisitor& visitor) override {
    using HttpEngine::PatternKind;
    visitor.OnRoute(PatternKind::Exact, "/session", HttpEngine::kMethodPost, 0, handler_);
    visitor.OnRoute(PatternKind::Regex, "^(/v[0-9]+)?/archives/[^/]+/session/?$", HttpEngine::kMethodPut, 0, handler_);
    visitor.OnRoute(PatternKind::Regex, "/backups/([^/]+)$", HttpEngine::kMethodDelete, 0, handler_);
    visitor.OnRoute(PatternKind::Regex, "^(/v[0-9]+)?/backups/.*/data/.*/$", HttpEngine::kMethodAny, 0, handler_);
    visitor.OnRoute(PatternKind::Wildcard, "*/backups/*/commit", HttpEngine::kMethodPost, 0, handler_);
    visitor.OnRoute(PatternKind::Wildcard, "/data/*", HttpEngine::kMethodAny, 0, handler_);
  }

 private:
  NoHandler handler_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static HttpEngine::Router router(std::make_shared<Routes>());
  namespace http = boost::beast::http;

  // A small first block, so that larger heads spill over to the heap.
  alignas(std::max_align_t) std::byte block[256];
  std::pmr::monotonic_buffer_resource arena(block, sizeof block);
  std::optional<HttpEngine::RequestParser> made;
  HttpEngine::MakeParser(made, &arena);
  HttpEngine::RequestParser& parser = *made;
  parser.eager(true);
  boost::system::error_code error;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  rest.remove_prefix(HttpEngine::EmptyLinesAtStart(rest));
  while (!rest.empty() && !parser.is_done()) {
    const std::size_t used = parser.put(boost::asio::buffer(rest.data(), rest.size()), error);
    if (error || used == 0) break;
    rest.remove_prefix(used);
  }
  if (error && error != http::error::need_more) {
    (void)HttpEngine::StatusForReadError(error);
    return 0;
  }
  if (!parser.is_header_done()) return 0;
  const HttpEngine::HeadCheck head = HttpEngine::CheckHead(parser);
  if (head.status) return 0;
  (void)router.Find(head.path, head.method);
  if (!parser.is_done()) return 0;

  // One record for every input, as a connection refills its own.
  static HttpEngine::Request request;
  HttpEngine::FillRequest(parser, head, HttpEngine::PeerAddress(), false, request);
  Http::SimpleUri uri;
  Http::SimpleUri::Parse(request.target, uri);
  (void)Http::FormatRequestLine(request.method, uri);
  static const std::string_view pattern = "*/backups/*/commit";
  (void)Http::MatchWildcard(pattern.data(), pattern.size(), request.path.data(), request.path.size());
  return 0;
}
