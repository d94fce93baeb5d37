#include "mobile/action_queue.h"

#include <sched.h>

#include <exception>
#include <new>
#include <utility>

#include "common/error_chain.h"
#include "common/safe_assert.h"
#include "concurrency/canceller.h"

namespace ArchiveServer {

namespace Async {

struct SimpleActionQueue::Node {
  Http::Async::ActionHandler* handler = nullptr;
  std::shared_ptr<Action> action;
  std::atomic<Node*> next{nullptr};
};

namespace {

// A StartFront call in progress on this thread; the innermost is first.
struct StartFrame {
  const void* queue = nullptr;
  bool startNext = false;
  StartFrame* outer = nullptr;
};

thread_local StartFrame* t_startFrames = nullptr;

// The front item's completion was reported from inside its own start on this
// thread: marks that start to go on with the next item.
bool DeferToRunningStart(const void* queue) {
  for (StartFrame* frame = t_startFrames; frame != nullptr; frame = frame->outer) {
    if (frame->queue == queue) {
      frame->startNext = true;
      return true;
    }
  }
  return false;
}

// A handler must not throw: that would leave the queue half-way; fatal.
void Tell(Http::Async::ActionHandler& handler, Common::Error error) noexcept { handler.OnComplete(std::move(error)); }

}  // namespace

SimpleActionQueue::~SimpleActionQueue() {
  Node* node = head_.load();
  // The front item was started and owes its own completion.
  bool running = true;
  while (node != nullptr) {
    Node* next = node->next.load();
    if (!running) {
      if (auto job = std::dynamic_pointer_cast<Http::Async::Job>(node->action)) job->Cancel();
      Tell(*node->handler, AppBackup::MakeCanceledError(ERROR_LOCATION_AT("~SimpleActionQueue", __LINE__)));
    }
    running = false;
    delete node;
    node = next;
  }
}

void SimpleActionQueue::Push(LimitedQueue::Item item) {
  Node* node = new Node{item.handler, std::move(item.action)};
  Node* previous = tail_.exchange(node, std::memory_order_seq_cst);
  if (previous != nullptr) {
    // Started when its predecessor completes.
    previous->next.store(node, std::memory_order_seq_cst);
    return;
  }
  head_.store(node, std::memory_order_seq_cst);
  StartFront();
}

void SimpleActionQueue::OnComplete(Common::Error error) {
  Node* front = head_.load(std::memory_order_seq_cst);
  if (front == nullptr) {
    Common::SafeAssertFailed("a completion without a running item", __FILE__, __LINE__);
    return;
  }
  Tell(*front->handler, std::move(error));
  if (!RemoveFront()) return;
  if (DeferToRunningStart(this)) return;
  StartFront();
}

void SimpleActionQueue::StartFront() {
  StartFrame frame{this, false, t_startFrames};
  t_startFrames = &frame;
  do {
    frame.startNext = false;
    Node* front = head_.load(std::memory_order_seq_cst);
    // Keeps the action (and whatever it holds) until its start has returned.
    std::shared_ptr<Action> action = front->action;
    Common::Error failure;
    try {
      (void)action->Perform(*this);
    } catch (...) {
      failure = Common::AnyCurrentExceptionToError();
    }
    if (failure.IsFailure()) {
      // Not started: the item is done, with that error.
      Tell(*front->handler, std::move(failure));
      frame.startNext = RemoveFront();
    }
  } while (frame.startNext);
  t_startFrames = frame.outer;
}

bool SimpleActionQueue::RemoveFront() {
  Node* front = head_.load(std::memory_order_seq_cst);
  Node* expected = front;
  if (tail_.compare_exchange_strong(expected, nullptr, std::memory_order_seq_cst)) {
    // The last node; a push may already have started a new front.
    expected = front;
    head_.compare_exchange_strong(expected, nullptr, std::memory_order_seq_cst);
    delete front;
    return false;
  }
  Node* next = nullptr;
  // A push has taken the tail and is about to link its node.
  while ((next = front->next.load(std::memory_order_seq_cst)) == nullptr) sched_yield();
  head_.store(next, std::memory_order_seq_cst);
  delete front;
  return true;
}

}  // namespace Async

namespace {

// The byte budget of one queue. A usage token gives its bytes back when its
// last copy goes, also after the controller is gone.
class QueueUsageController {
 public:
  explicit QueueUsageController(std::uint64_t limit) : limit_(limit) {}

  // Empty when `size` does not fit.
  std::shared_ptr<void> AcquireUsage(std::uint64_t size) {
    std::uint64_t used = usage_->load(std::memory_order_seq_cst);
    do {
      if (size > limit_ || used > limit_ - size) return nullptr;
    } while (!usage_->compare_exchange_weak(used, used + size, std::memory_order_seq_cst));
    // On allocation failure shared_ptr calls the deleter, which gives the
    // bytes back.
    return std::shared_ptr<QueueUsageController>(
        this, [usage = usage_, size](QueueUsageController*) { usage->fetch_sub(size, std::memory_order_seq_cst); });
  }

 private:
  const std::uint64_t limit_;
  const std::shared_ptr<std::atomic<std::uint64_t>> usage_ = std::make_shared<std::atomic<std::uint64_t>>(0);
};

class ActionQueueImpl final : public LimitedQueue, public std::enable_shared_from_this<ActionQueueImpl> {
 public:
  explicit ActionQueueImpl(std::uint64_t budget) : usage_(std::make_shared<QueueUsageController>(budget)) {}

  bool Push(Item item, std::uint64_t size) override {
    std::shared_ptr<void> token = usage_->AcquireUsage(size);
    if (!token) return false;
    // The queued pointer holds the caller's action, the budget and the queue
    // itself; releasing its last copy after the completion releases all three.
    Async::Action* action = item.action.get();
    item.action = std::shared_ptr<Async::Action>(action, [held = std::move(item.action), token = std::move(token),
                                                          self = shared_from_this()](Async::Action*) {});
    queue_.Push(std::move(item));
    return true;
  }

 private:
  const std::shared_ptr<QueueUsageController> usage_;
  Async::SimpleActionQueue queue_;
};

}  // namespace

std::shared_ptr<LimitedQueue> CreateActionQueue(std::uint64_t budget) {
  return std::make_shared<ActionQueueImpl>(budget);
}

}  // namespace ArchiveServer
