/*
 * Runs posted closures and due timers on one thread, fed by a lock-free linked queue. Post swaps
 * its node in at tail_ and then links it from the previous node, or from head_ when the queue was
 * empty; DrainPosted follows the links and frees each node after its closure has run. Since a node
 * is briefly at the tail before it is linked, the consumer has to allow for that gap.
 */
#include "concurrency/event_loop.h"

#include <sched.h>

#include <exception>
#include <new>

#include "common/error_chain.h"
#include "common/trace.h"

namespace Http {
namespace {

// Traces the exception being handled; never throws.
void TraceCallbackFailure() noexcept {
  // The bare throw needs an exception in flight, so call this from a catch block only. The outer
  // try swallows a failure of the tracing itself, such as running out of memory for the text.
  try {
    try {
      throw;
    } catch (const Common::Error& error) {
      Common::TraceError(Common::kTraceError, error);
    } catch (const std::bad_alloc&) {
      Common::TraceError(Common::kTraceError, Common::OutOfMemoryError());
    } catch (const std::exception& exception) {
      Common::Trace(Common::kTraceError, 0, 0,
                    (std::string("Event loop: a callback failed: ") + exception.what()).c_str());
    } catch (...) {
      Common::Trace(Common::kTraceError, 0, 0, "Event loop: a callback failed.");
    }
  } catch (...) {
  }
}

}  // namespace

EventLoop::EventLoop() : scheduler_([] { return std::chrono::steady_clock::now(); }) {
  // Started in the body, when all members are initialized, because Run uses them at once.
  thread_ = Common::CreateThread(&EventLoop::ThreadMain, this, Common::kThreadPriorityNormal);
}

EventLoop::~EventLoop() {
  // Set before the wake-up, so that the loop finds the flag when its wait ends.
  stop_.store(true);
  wakeUp_.Set();
  thread_->Wait();
  thread_.reset();
  for (Node* node = head_.load(); node != nullptr;) {
    Node* next = node->next.load();
    delete node;
    node = next;
  }
  scheduler_.Clear();
}

void EventLoop::Post(std::function<void()> closure) {
  Node* node = new Node{std::move(closure)};
  // Sequentially consistent exchange and stores publish the node before the
  // wake-up below.
  Node* previous = tail_.exchange(node, std::memory_order_seq_cst);
  if (previous != nullptr) {
    previous->next.store(node, std::memory_order_seq_cst);
  } else {
    head_.store(node, std::memory_order_seq_cst);
  }
  wakeUp_.Set();
}

std::int32_t EventLoop::ThreadMain(void* loop) {
  static_cast<EventLoop*>(loop)->Run();
  return 0;
}

void EventLoop::Run() {
  if (stop_.load()) return;
  for (;;) {
    DrainPosted();
    const auto now = std::chrono::steady_clock::now();
    for (;;) {
      try {
        // FireNext removes a timer before calling it, so after a throw the loop moves on to the
        // next due timer instead of repeating the failed one.
        if (!scheduler_.FireNext(now)) break;
      } catch (...) {
        TraceCallbackFailure();
      }
    }
    unsigned wait = Common::Event::kInfinite;
    if (auto deadline = scheduler_.NextDeadline()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      // Capped one below kInfinite so that a distant deadline never turns into an endless wait.
      // Fractions are cut: 2.7 ms left waits 2 ms, and 0.7 ms left polls with 0.
      wait = left.count() <= 0 ? 0
                               : static_cast<unsigned>(std::min<long long>(left.count(), Common::Event::kInfinite - 1));
    }
    wakeUp_.Wait(wait);
    if (stop_.load()) return;
  }
}

void EventLoop::DrainPosted() {
  Node* node = head_.load();
  while (node != nullptr) {
    try {
      node->closure();
    } catch (...) {
      TraceCallbackFailure();
    }
    Node* expected = node;
    Node* next = nullptr;
    // Success means nothing was posted behind this node. On failure a poster has swapped the tail
    // but may not have linked its node yet, so the other branch yields until the link appears.
    if (tail_.compare_exchange_strong(expected, nullptr)) {
      // The last node: a poster may already have started a new list.
      Node* head = node;
      head_.compare_exchange_strong(head, nullptr);
    } else {
      while ((next = node->next.load()) == nullptr) sched_yield();
      head_.store(next);
    }
    delete node;
    node = next;
  }
}

}  // namespace Http
