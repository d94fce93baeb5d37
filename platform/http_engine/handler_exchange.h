// The engine's side of one request while its handler works: the Completion
// the handler answers through. A completion that comes while the handler is
// still being called is picked up when the call returns; a later one is
// posted to the connection's worker. A connection keeps two exchanges and
// hands them out in turn, each armed anew for its request: a second, late
// completion of the previous request finds its exchange completed and is
// ignored, and a posted completion names its exchange's generation, so that
// it can never answer a later request. Complete may be called from any
// thread; everything else runs on the connection's context. Internal to the
// engine (it includes Asio).
#pragma once

#include <atomic>
#include <memory>
#include <utility>

#include "platform/http_engine/http_engine.h"

namespace HttpEngine {

// `Connection` has PostToWorker(call) and OnComplete(generation, answer),
// called on its worker's thread.
template <class Connection>
class HandlerExchange final : public Completion {
 public:
  // Arms the exchange for a new request; `hold` keeps the connection alive
  // until the answer has reached it.
  void Begin(std::shared_ptr<Connection> hold) {
    hold_ = std::move(hold);
    answer_.reset();
    generation_.fetch_add(1, std::memory_order_relaxed);
    state_.store(kHandling);
    completed_.store(false);
  }
  void Complete(std::unique_ptr<Response> response) override {
    if (completed_.exchange(true)) return;  // a second completion is ignored
    answer_ = std::move(response);
    int expected = kHandling;
    if (state_.compare_exchange_strong(expected, kDone)) return;
    auto connection = std::move(hold_);
    const unsigned generation = generation_.load(std::memory_order_relaxed);
    // The hold moves into the posted call, so that the connection's last
    // reference never drops on the handler's thread.
    Connection& target = *connection;
    target.PostToWorker([connection = std::move(connection), generation, answer = std::move(answer_)]() mutable {
      connection->OnComplete(generation, std::move(answer));
    });
  }
  // After the handler returned: true when it completed meanwhile.
  bool EndHandling() {
    int expected = kHandling;
    return !state_.compare_exchange_strong(expected, kWaiting);
  }
  std::unique_ptr<Response> Answer() { return std::move(answer_); }
  unsigned Generation() const { return generation_.load(std::memory_order_relaxed); }
  // Once the answer has reached the connection.
  void Release() {
    hold_.reset();
    answer_.reset();
  }

 private:
  enum : int { kHandling, kWaiting, kDone };
  std::shared_ptr<Connection> hold_;
  std::atomic<unsigned> generation_{0};
  std::atomic<bool> completed_{true};  // nothing to complete before Begin
  std::atomic<int> state_{kDone};
  std::unique_ptr<Response> answer_;
};

}  // namespace HttpEngine
