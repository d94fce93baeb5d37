/*
 * Wraps requests and responses so that the bytes of their bodies are added to a statistics
 * snapshot. Both wrappers hold a StatisticsBody, which forwards to the wrapped body. A known size
 * is added once, right after wrapping; otherwise a stream placed before the real one adds up the
 * blocks as they are written. A request is wrapped at once, but a response only at completion,
 * when the slot has been filled.
 */
#include "http/traffic_counting.h"

#include <vector>

#include "http/statistics.h"

namespace Http::Mobile {
namespace {

enum Direction : std::uint32_t { kIncoming = 0, kOutgoing = 1 };

// Both ways of counting end here, so the null check covers them all. A direction other than the
// two named ones adds nothing.
void Count(Statistics::Snapshot* statistics, int kind, std::uint32_t direction, std::uint64_t bytes) {
  if (!statistics || bytes == 0) return;
  if (direction == kIncoming) {
    statistics->GetTraffic().AddIncoming(kind, bytes);
  } else if (direction == kOutgoing) {
    statistics->GetTraffic().AddOutgoing(kind, bytes);
  }
}

// Counts every block list written through it.
class StatisticsWriteStream final : public Streams::WriteStream {
 public:
  StatisticsWriteStream(Streams::WriteStream& stream, Statistics::Snapshot* statistics, int kind,
                        std::uint32_t direction)
      : stream_(stream), statistics_(statistics), kind_(kind), direction_(direction) {}

  Common::Error Flush() override { return stream_.Flush(); }
  Common::Error Cancel(Common::Error reason) override { return stream_.Cancel(std::move(reason)); }
  void Write(std::vector<DataBlock> blocks, std::shared_ptr<Streams::AsyncWriteHandler> handler) override {
    std::uint64_t bytes = 0;
    for (const DataBlock& block : blocks) bytes += block.size;
    // Added before the write is passed on, because the next line moves the blocks away. The bytes
    // therefore count even when the write fails later. Blocks of 3, 0 and 2 bytes add 5.
    Count(statistics_, kind_, direction_, bytes);
    stream_.Write(std::move(blocks), std::move(handler));
  }
  Common::Error Close() override { return stream_.Close(); }

 private:
  Streams::WriteStream& stream_;
  Statistics::Snapshot* const statistics_;
  const int kind_;
  const std::uint32_t direction_;
};

// Forwards to the body of the request or response that owns it. A write of a
// body of unknown size goes through a counting stream, which this body keeps:
// it lives as long as the request or response, which outlives its writes.
class StatisticsBody final : public Body {
 public:
  StatisticsBody(Body& body, Statistics::Snapshot* statistics, int kind, std::uint32_t direction)
      : body_(body), statistics_(statistics), kind_(kind), direction_(direction) {}

  bool IsSizeKnown() override { return body_.IsSizeKnown(); }
  const unsigned char* GetData(std::uint64_t minimum) override { return body_.GetData(minimum); }
  std::uint64_t GetSize() override { return body_.GetSize(); }
  DataBlock ShareBytes() override { return body_.ShareBytes(); }
  std::shared_ptr<Async::Job> Write(Streams::WriteStream& stream, Streams::AsyncWriteHandler& handler) override {
    // Sending a known size through the counting stream as well would add it twice.
    if (body_.IsSizeKnown()) return body_.Write(stream, handler);  // counted when it was wrapped
    // Each call gets its own stream, since the target may differ. The wrapped body may keep the
    // reference and write after this call has returned; holding the streams by pointer keeps their
    // addresses when the vector grows.
    streams_.push_back(std::make_unique<StatisticsWriteStream>(stream, statistics_, kind_, direction_));
    return body_.Write(*streams_.back(), handler);
  }

  // A known size, counted once up front.
  void CountKnownSize() {
    // GetSize is asked only when the size is known, as it may otherwise be a mere estimate.
    if (body_.IsSizeKnown()) Count(statistics_, kind_, direction_, body_.GetSize());
  }

 private:
  Body& body_;
  Statistics::Snapshot* const statistics_;
  const int kind_;
  const std::uint32_t direction_;
  std::vector<std::unique_ptr<StatisticsWriteStream>> streams_;
};

class StatisticsRequest final : public Request {
 public:
  // Members are built in the order of their declaration, so request_ already holds the request
  // when body_ takes its body from it. That body must not be null, as it is dereferenced here.
  StatisticsRequest(std::unique_ptr<Request> request, Statistics::Snapshot* statistics, int kind)
      : request_(std::move(request)), body_(*request_->GetBody(), statistics, kind, kIncoming) {}

  void* GetContext() const override { return request_->GetContext(); }
  void SetContext(void*) override {}
  std::string GetPeer() const override { return request_->GetPeer(); }
  void SetPeer(const std::string&) override {}
  std::uint8_t GetVersion() const override { return request_->GetVersion(); }
  void SetVersion(std::uint8_t) override {}
  std::uint8_t GetMethod() const override { return request_->GetMethod(); }
  void SetMethod(std::uint8_t) override {}
  const Uri& GetUri() const override { return request_->GetUri(); }
  const Headers& GetHeaders() const override { return request_->GetHeaders(); }
  // Changes made through this reference do reach the wrapped request, unlike those made through
  // the setters.
  Uri& GetUri() override { return request_->GetUri(); }
  Headers& GetHeaders() override { return request_->GetHeaders(); }
  Body* GetBody() override { return &body_; }
  // The given body is destroyed on return. Passing it on could destroy the body that body_ refers
  // to, and its size would not match what was counted.
  void SetBody(std::unique_ptr<Body>) override {}

  StatisticsBody& CountingBody() { return body_; }

 private:
  std::unique_ptr<Request> request_;
  StatisticsBody body_;
};

class StatisticsResponse final : public Response {
 public:
  // Reads the body through the member, because the parameter has been moved from by then;
  // response_ must stay declared before body_.
  StatisticsResponse(std::unique_ptr<Response> response, Statistics::Snapshot* statistics, int kind)
      : response_(std::move(response)), body_(*response_->GetBody(), statistics, kind, kOutgoing) {}

  std::uint16_t GetStatus() const override { return response_->GetStatus(); }
  void SetStatus(std::uint16_t) override {}
  const Headers& GetHeaders() const override { return response_->GetHeaders(); }
  Headers& GetHeaders() override { return response_->GetHeaders(); }
  Body* GetBody() override { return &body_; }
  void SetBody(std::unique_ptr<Body>) override {}

  // Gives the concrete type, since CountKnownSize cannot be reached through the Body pointer.
  StatisticsBody& CountingBody() { return body_; }

 private:
  std::unique_ptr<Response> response_;
  StatisticsBody body_;
};

class StatisticsActionHandler final : public Async::ActionHandler {
 public:
  StatisticsActionHandler(std::unique_ptr<Response>& slot, Async::ActionHandler& next, Statistics::Snapshot* statistics,
                          int kind)
      : slot_(slot), next_(next), statistics_(statistics), kind_(kind) {}

  // Counts and wraps first and reports last, so whoever reacts to next_ finds the wrapper in the
  // slot. The error plays no part in the counting: an error answer's body counts like any other.
  void OnComplete(Common::Error error) override {
    if (slot_) {
      if (!slot_->GetBody()) slot_->SetBody(nullptr);  // a response without a body gets an empty one
      // Moving the response out leaves the slot empty until the wrapper is put in below.
      auto counted = std::make_unique<StatisticsResponse>(std::move(slot_), statistics_, kind_);
      counted->CountingBody().CountKnownSize();
      slot_ = std::move(counted);
    }
    next_.OnComplete(std::move(error));
  }

 private:
  // Refers to the slot itself and not to a response, because the response may be put there after
  // this handler is made.
  std::unique_ptr<Response>& slot_;
  Async::ActionHandler& next_;
  Statistics::Snapshot* const statistics_;
  const int kind_;
};

}  // namespace

std::unique_ptr<Request> CreateStatisticsRequest(std::unique_ptr<Request> request, Statistics::Snapshot* statistics,
                                                 int kind) {
  if (!request->GetBody()) request->SetBody(nullptr);  // a request without a body gets an empty one
  auto counted = std::make_unique<StatisticsRequest>(std::move(request), statistics, kind);
  // The incoming bytes are in the counters before the caller gets the request, whether or not its
  // body is ever read.
  counted->CountingBody().CountKnownSize();
  return counted;
}

std::shared_ptr<Async::ActionHandler> CreateStatisticsActionHandler(std::unique_ptr<Response>& slot,
                                                                    Async::ActionHandler& next,
                                                                    Statistics::Snapshot* statistics, int kind) {
  return std::make_shared<StatisticsActionHandler>(slot, next, statistics, kind);
}

}  // namespace Http::Mobile
