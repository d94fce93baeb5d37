#include "http/engine_bridge.h"

#include <array>
#include <atomic>
#include <exception>
#include <optional>
#include <span>
#include <typeinfo>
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

// The URL the model's request parses: none for a target in origin form
// ("/path?query"), whose path and query are set as the engine split them;
// any other form (absolute URL, "*") as sent, for its scheme and authority.
const std::string& UrlToParse(const std::string& target) {
  static const std::string kNone;
  return !target.empty() && target.front() == '/' ? kNone : target;
}

// A request from the engine: its peer is formatted when first asked for.
class EngineRequest final : public SimpleRequest {
 public:
  EngineRequest(const HttpEngine::Request& source, std::unique_ptr<Body> body)
      : SimpleRequest(source.version, source.method, UrlToParse(source.target), {}, std::move(body)),
        peer_(source.peer) {}
  std::string GetPeer() const override {
    if (!peerText_) peerText_ = peer_.ToString();
    return *peerText_;
  }
  void SetPeer(const std::string& peer) override { peerText_ = peer; }

 private:
  HttpEngine::PeerAddress peer_;
  mutable std::optional<std::string> peerText_;  // the request belongs to one thread at a time
};

// The request the engine read, as the model's request. Header names keep the
// engine's spelling (each word capitalised), so that handlers find them by
// their usual names whatever letter case the client sent (the model's headers
// compare names exactly); repeated names are joined into one value ("; " for
// cookies, ", " otherwise).
std::unique_ptr<Request> MakeRequest(HttpEngine::Request& source) {
  std::unique_ptr<Body> body;
  if (source.body.data) body = std::make_unique<BlockBody>(std::move(source.body.data), source.body.size);
  auto request = std::make_unique<EngineRequest>(source, std::move(body));
  Headers& headers = request->GetHeaders();
  for (const auto& [name, value] : source.headers) {
    if (headers.Add(name, value)) continue;
    std::string joined;
    headers.TryGet(name, joined);
    joined += name == "Cookie" ? "; " : ", ";
    joined += value;
    headers.Set(name, joined);
  }
  // The path and query exactly as the engine routed them.
  UriPath path;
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

// Hands the model's blocks to the engine's stream in one write; the stream
// takes its own references to the bytes.
void WriteBlocks(HttpEngine::ResponseStream& stream, const std::vector<DataBlock>& blocks,
                 std::shared_ptr<HttpEngine::WriteHandler> handler) {
  constexpr std::size_t kInline = 4;  // most lists are one or two blocks
  if (blocks.size() <= kInline) {
    std::array<HttpEngine::Block, kInline> pieces;
    for (std::size_t i = 0; i < blocks.size(); ++i) pieces[i] = {blocks[i].data, blocks[i].size};
    return stream.Write(std::span<const HttpEngine::Block>(pieces.data(), blocks.size()), std::move(handler));
  }
  std::vector<HttpEngine::Block> pieces;
  pieces.reserve(blocks.size());
  for (const DataBlock& block : blocks) pieces.push_back({block.data, block.size});
  stream.Write(pieces, std::move(handler));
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
    WriteBlocks(stream_, blocks, std::make_shared<PieceHandler>(std::move(handler)));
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

// Copies the model's headers into the engine's list.
class HeaderCollector final : public HeaderVisitor {
 public:
  explicit HeaderCollector(HttpEngine::HeaderList& headers) : headers_(headers) {}
  void Visit(const std::string& name, const std::string& value) override {
    auto& [to, text] = headers_.Next();
    to.assign(name);
    text.assign(value);
  }

 private:
  HttpEngine::HeaderListRefill headers_;
};

// Whether `body` is one of the model's in-memory bodies, which write their
// blocks in one write and nothing else.
bool IsInMemory(const Body& body) {
  const std::type_info& type = typeid(body);
  return type == typeid(BlockChainBody) || type == typeid(BlockBody) || type == typeid(StringBody);
}

// A stored response as the engine reads it. It lives until the engine has
// sent it, so the stream and end adapters it owns outlive the body's write.
class ResponseAdapter final : public HttpEngine::Response, private HttpEngine::WriteHandler {
 public:
  explicit ResponseAdapter(std::unique_ptr<Http::Response> response) : response_(std::move(response)) {
    if (!response_->GetBody()) response_->SetBody(nullptr);
  }
  std::uint16_t Status() const override { return response_->GetStatus(); }
  void Headers(HttpEngine::HeaderList& headers) const override {
    HeaderCollector collector(headers);
    response_->GetHeaders().Visit(collector);
  }
  bool IsSizeKnown() const override { return response_->GetBody()->IsSizeKnown(); }
  std::uint64_t Size() const override { return response_->GetBody()->GetSize(); }
  std::shared_ptr<HttpEngine::Job> WriteBody(HttpEngine::ResponseStream& stream,
                                             HttpEngine::BodyHandler& done) override {
    Body& body = *response_->GetBody();
    if (IsInMemory(body)) {
      // Written here as the body would write itself, without its job and
      // the stream adapters: the blocks in one write, then the end.
      const auto& blocks = static_cast<BlockChainBody&>(body).GetBlocks();
      if (blocks.empty()) {
        done.OnBodyWritten(true);
        return nullptr;
      }
      done_ = &done;
      // The engine keeps this answer until the body's end has been told, so
      // the adapter outlives the write: the pointer owns nothing.
      WriteBlocks(stream, blocks, std::shared_ptr<HttpEngine::WriteHandler>(std::shared_ptr<void>(), this));
      return nullptr;
    }
    stream_.emplace(stream);
    end_.emplace(done);
    return Adapt(body.Write(*stream_, *end_));
  }

 private:
  // The end of an in-memory body's one write.
  void OnWritten(HTTP_Error error) override { done_->OnBodyWritten(ConvertEngineError(error).IsSuccess()); }

  std::unique_ptr<Http::Response> response_;
  std::optional<StreamAdapter> stream_;
  std::optional<BodyEnd> end_;
  HttpEngine::BodyHandler* done_ = nullptr;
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

  std::shared_ptr<HttpEngine::Job> Handle(HttpEngine::Request& source, HttpEngine::Completion& completion) override {
    auto exchange = std::make_shared<Exchange>(completion);
    exchange->Hold();
    try {
      return Adapt(handler_.Handle(MakeRequest(source), exchange->Slot(), *exchange));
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
