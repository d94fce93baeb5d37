#include "http/engine_bridge.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <exception>
#include <map>
#include <optional>
#include <vector>

#include "common/trace.h"
#include "http/request.h"

namespace Http {

Common::Error ConvertEngineError(HTTP_Error error) {
  if (!error) return Common::Error();
  std::vector<unsigned char> buffer(512, 0);
  std::uint32_t needed = HTTP_SerializeError(error, buffer.data(), static_cast<std::uint32_t>(buffer.size()));
  while (needed > buffer.size()) {
    buffer.assign(needed, 0);
    needed = HTTP_SerializeError(error, buffer.data(), static_cast<std::uint32_t>(buffer.size()));
  }
  Common::Error result = Common::Error::Deserialize(buffer.data(), needed);
  HTTP_DeleteError(error);
  return result;
}

namespace {

// Orders header names without regard to letter case.
struct NameLess {
  bool operator()(std::string_view a, std::string_view b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
      return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
    });
  }
};

bool SameName(std::string_view a, std::string_view b) { return !NameLess()(a, b) && !NameLess()(b, a); }

// A header name in one spelling whatever the client sent: every word
// capitalised ("content-type" -> "Content-Type"), so that handlers find the
// headers by their usual names (the model's headers compare names exactly).
std::string CanonicalHeaderName(std::string_view name) {
  std::string canonical(name);
  bool wordStart = true;
  for (char& c : canonical) {
    const auto byte = static_cast<unsigned char>(c);
    c = static_cast<char>(wordStart ? std::toupper(byte) : std::tolower(byte));
    wordStart = c == '-';
  }
  return canonical;
}

// A request from the engine: its peer is formatted when first asked for.
class EngineRequest final : public SimpleRequest {
 public:
  EngineRequest(const HttpEngine::Request& source, const std::map<std::string, std::string>& headers,
                std::unique_ptr<Body> body)
      : SimpleRequest(source.version, source.method, source.target, headers, std::move(body)), peer_(source.peer) {}
  std::string GetPeer() const override {
    if (!peerText_) peerText_ = peer_.ToString();
    return *peerText_;
  }
  void SetPeer(const std::string& peer) override { peerText_ = peer; }

 private:
  HttpEngine::PeerAddress peer_;
  mutable std::optional<std::string> peerText_;  // the request belongs to one thread at a time
};

// The request the engine read, as the model's request. Header names take
// their canonical spelling; repeated names, whatever their letter case, are
// joined into one value ("; " for cookies, ", " otherwise).
std::unique_ptr<Request> MakeRequest(HttpEngine::Request& source) {
  std::map<std::string, std::string, NameLess> joined;
  for (auto& [name, value] : source.headers) {
    auto [it, added] = joined.emplace(CanonicalHeaderName(name), value);
    if (!added) it->second += (SameName(name, "Cookie") ? "; " : ", ") + value;
  }
  const std::map<std::string, std::string> headers(joined.begin(), joined.end());
  std::unique_ptr<Body> body;
  if (source.body.data) body = std::make_unique<BlockBody>(std::move(source.body.data), source.body.size);
  auto request = std::make_unique<EngineRequest>(source, headers, std::move(body));
  // The path and query exactly as the engine routed them.
  UriPath path = request->GetUri().GetPath();
  path.Path = source.path;
  request->GetUri().SetPath(path);
  request->GetUri().SetQuery(source.query);
  return request;
}

class JobAdapter final : public HttpEngine::Job {
 public:
  explicit JobAdapter(std::shared_ptr<Async::Job> job) : job_(std::move(job)) {}
  void Cancel() override { job_->Cancel(); }

 private:
  std::shared_ptr<Async::Job> job_;
};

std::shared_ptr<HttpEngine::Job> Adapt(std::shared_ptr<Async::Job> job) {
  return job ? std::make_shared<JobAdapter>(std::move(job)) : nullptr;
}

// One piece written by the engine, reported to the body's handler.
class PieceHandler final : public HttpEngine::WriteHandler {
 public:
  explicit PieceHandler(std::shared_ptr<Streams::AsyncWriteHandler> handler) : handler_(std::move(handler)) {}
  void OnWritten(HTTP_Error error) override { handler_->OnWritten(ConvertEngineError(error)); }

 private:
  std::shared_ptr<Streams::AsyncWriteHandler> handler_;
};

// The engine's stream as the bodies see it.
class StreamAdapter final : public Streams::WriteStream {
 public:
  explicit StreamAdapter(HttpEngine::ResponseStream& stream) : stream_(stream) {}
  Common::Error Flush() override { return Common::Error(); }
  Common::Error Cancel(Common::Error) override { return ConvertEngineError(stream_.Cancel()); }
  void Write(std::vector<DataBlock> blocks, std::shared_ptr<Streams::AsyncWriteHandler> handler) override {
    std::vector<HttpEngine::Block> pieces;
    pieces.reserve(blocks.size());
    for (DataBlock& block : blocks) pieces.push_back({std::move(block.data), block.size});
    stream_.Write(std::move(pieces), std::make_shared<PieceHandler>(std::move(handler)));
  }
  Common::Error Close() override { return Common::Error(); }

 private:
  HttpEngine::ResponseStream& stream_;
};

// The end of a whole body, told to the engine.
class BodyEnd final : public Streams::AsyncWriteHandler {
 public:
  explicit BodyEnd(HttpEngine::BodyHandler& done) : done_(done) {}
  void OnWritten(Common::Error error) override { done_.OnBodyWritten(error.IsSuccess()); }

 private:
  HttpEngine::BodyHandler& done_;
};

class HeaderCollector final : public HeaderVisitor {
 public:
  void Visit(const std::string& name, const std::string& value) override { headers.emplace_back(name, value); }
  HttpEngine::HeaderList headers;
};

// A stored response as the engine reads it. It lives until the engine has
// sent it, so the stream and end adapters it owns outlive the body's write.
class ResponseAdapter final : public HttpEngine::Response {
 public:
  explicit ResponseAdapter(std::unique_ptr<Http::Response> response) : response_(std::move(response)) {
    if (!response_->GetBody()) response_->SetBody(nullptr);
  }
  std::uint16_t Status() const override { return response_->GetStatus(); }
  HttpEngine::HeaderList Headers() const override {
    HeaderCollector collector;
    response_->GetHeaders().Visit(collector);
    return std::move(collector.headers);
  }
  bool IsSizeKnown() const override { return response_->GetBody()->IsSizeKnown(); }
  std::uint64_t Size() const override { return response_->GetBody()->GetSize(); }
  std::shared_ptr<HttpEngine::Job> WriteBody(HttpEngine::ResponseStream& stream,
                                             HttpEngine::BodyHandler& done) override {
    stream_.emplace(stream);
    end_.emplace(done);
    return Adapt(response_->GetBody()->Write(*stream_, *end_));
  }

 private:
  std::unique_ptr<Http::Response> response_;
  std::optional<StreamAdapter> stream_;
  std::optional<BodyEnd> end_;
};

// The system's action handler for one live request: completes the engine's
// side once with the stored response, also after a failure (handlers store
// their error answer before they report the error); with none (500) when
// nothing was stored.
class Exchange final : public Async::ActionHandler, public std::enable_shared_from_this<Exchange> {
 public:
  explicit Exchange(HttpEngine::Completion& completion) : completion_(completion) {}

  // Keeps itself alive until it is completed.
  void Hold() { self_ = shared_from_this(); }
  std::unique_ptr<Http::Response>& Slot() { return response_; }

  void OnComplete(Common::Error error) override {
    if (completed_.exchange(true)) return;
    auto self = std::move(self_);
    if (error.IsFailure()) Common::TraceError("http", Common::kTraceError, error);
    if (!response_) return completion_.Complete(nullptr);
    completion_.Complete(std::make_unique<ResponseAdapter>(std::move(response_)));
  }

 private:
  HttpEngine::Completion& completion_;
  std::unique_ptr<Http::Response> response_;
  std::atomic<bool> completed_{false};
  std::shared_ptr<Exchange> self_;
};

class HandlerAdapter final : public HttpEngine::Handler {
 public:
  explicit HandlerAdapter(Server::RequestHandler& handler) : handler_(handler) {}

  std::shared_ptr<HttpEngine::Job> Handle(std::unique_ptr<HttpEngine::Request> source,
                                          HttpEngine::Completion& completion) override {
    auto exchange = std::make_shared<Exchange>(completion);
    exchange->Hold();
    try {
      return Adapt(handler_.Handle(MakeRequest(*source), exchange->Slot(), *exchange));
    } catch (const Common::Error& error) {
      exchange->OnComplete(error);
    } catch (const std::exception& error) {
      exchange->OnComplete(Common::Error(1, error.what(), ERROR_LOCATION));
    }
    return nullptr;
  }

 private:
  Server::RequestHandler& handler_;
};

// The registry as the engine's route table; owns the handler adapters.
class RouteTableAdapter final : public HttpEngine::RouteTable, private Server::HandlerVisitor {
 public:
  explicit RouteTableAdapter(Server::HandlerRegistry& registry) : registry_(registry) {}

  void Visit(HttpEngine::RouteVisitor& visitor) override {
    visitor_ = &visitor;
    registry_.Visit(*this);
    visitor_ = nullptr;
  }

 private:
  void OnHandler(const Server::SimplePath& path, std::int32_t flags, Server::RequestHandler& handler) override {
    Add(HttpEngine::PatternKind::Exact, path, flags, handler);
  }
  void OnHandler(const Server::WildcardPath& path, std::int32_t flags, Server::RequestHandler& handler) override {
    Add(HttpEngine::PatternKind::Wildcard, path, flags, handler);
  }
  void OnHandler(const Server::RegexPath& path, std::int32_t flags, Server::RequestHandler& handler) override {
    Add(HttpEngine::PatternKind::Regex, path, flags, handler);
  }
  void Add(HttpEngine::PatternKind kind, const Server::PathRecord& path, std::int32_t flags,
           Server::RequestHandler& handler) {
    adapters_.push_back(std::make_unique<HandlerAdapter>(handler));
    visitor_->OnRoute(kind, path.pattern, path.method, flags, *adapters_.back());
  }

  Server::HandlerRegistry& registry_;
  HttpEngine::RouteVisitor* visitor_ = nullptr;
  std::vector<std::unique_ptr<HandlerAdapter>> adapters_;
};

}  // namespace
}  // namespace Http

HTTP_Error HTTP_Server_Run(Http::Server::HandlerRegistry& registry) {
  return HTTP_Server_Run(std::make_shared<Http::RouteTableAdapter>(registry));
}
