/*
 * Drives the action queues with scripted actions and handlers to check admission, order, threading
 * and lifetime. Pushing a Request's item makes the queue call Perform with itself as the handler;
 * the test later reports through Complete, and the queue passes the error on to the request's own
 * handler. Action and handler write to one Journal, so its entries show how starts and completions
 * interleave.
 */
#include "mobile/action_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "concurrency/canceller.h"
#include "concurrency/deferred_job.h"

namespace ArchiveServer {
namespace {

constexpr std::uint64_t kBudget = Http::kActionQueueBudget;

// What the items of one test did, in order: "perform X", "complete X".
class Journal {
 public:
  void Add(const std::string& entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back(entry);
  }
  // Returns a copy made under the lock, so the caller can compare it without holding up threads
  // that add entries.
  std::vector<std::string> Entries() {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> entries_;
};

// The request's handler: records its completion.
class RecordingHandler final : public Http::Async::ActionHandler {
 public:
  RecordingHandler(Journal& journal, std::string name) : journal_(journal), name_(std::move(name)) {}
  void OnComplete(Common::Error error) override {
    journal_.Add("complete " + name_);
    errors.push_back(error);
  }
  // One entry per completion, so the size shows a handler told twice or not at all. Unlike the
  // journal it has no lock: read it on the completing thread or after joining that thread.
  std::vector<Common::Error> errors;

 private:
  Journal& journal_;
  const std::string name_;
};

// Records its start and keeps the queue's handler, so that the test reports
// the completion when it likes; or completes inside Perform, or throws.
class TestAction final : public Async::Action {
 public:
  enum Mode { Held, CompleteAtOnce, Throw };
  TestAction(Journal& journal, std::string name, Mode mode = Held)
      : journal_(journal), name_(std::move(name)), mode_(mode) {}

  std::shared_ptr<Http::Async::Job> Perform(Http::Async::ActionHandler& handler) override {
    journal_.Add("perform " + name_);
    performer = std::this_thread::get_id();
    if (mode_ == Throw) Common::ThrowError(Common::Error(0x2A00001, "perform failed", ERROR_LOCATION));
    if (mode_ == CompleteAtOnce) {
      handler.OnComplete(Common::NoError);
      return nullptr;
    }
    handler_ = &handler;
    return nullptr;
  }
  // Needs an earlier Held start, as handler_ is null until then. The call enters the queue's
  // OnComplete and may start the next item on this thread before it returns.
  void Complete(Common::Error error = Common::NoError) { handler_->OnComplete(std::move(error)); }
  // Becomes true only in Held mode: the other two modes leave Perform before the handler is
  // stored.
  bool WasPerformed() const { return handler_ != nullptr; }

  std::thread::id performer;

 private:
  Journal& journal_;
  const std::string name_;
  const Mode mode_;
  Http::Async::ActionHandler* handler_ = nullptr;
};

// One request: its action and its handler.
struct Request {
  Request(Journal& journal, const std::string& name, TestAction::Mode mode = TestAction::Held)
      : action(std::make_shared<TestAction>(journal, name, mode)), handler(journal, name) {}
  // Shares the action but points at this object's own handler, so the Request must stay at its
  // address until the item has completed.
  LimitedQueue::Item Item() { return LimitedQueue::Item{action, &handler}; }

  std::shared_ptr<TestAction> action;
  RecordingHandler handler;
};

TEST(ActionQueueTest, TheBudgetAdmitsWhatFitsAndGetsBackTheBytesOfCompletedItems) {
  struct Step {
    // CompleteFront finishes the running item and reads neither size nor admitted.
    enum { Push, CompleteFront } kind;
    std::uint64_t size;
    bool admitted;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // The half-budget steps need an even kBudget: two halves then leave nothing and one more byte is
  // refused. In the huge case 1 + UINT64_MAX would wrap to 0 and seem to fit; AcquireUsage
  // compares the size with the limit before it adds anything.
  const std::vector<Case> cases = {
      {"the whole budget, then one byte more",
       {{Step::Push, kBudget, true}, {Step::Push, 1, false}, {Step::CompleteFront, 0, true}, {Step::Push, 1, true}}},
      {"one byte over the budget on an idle queue", {{Step::Push, kBudget + 1, false}, {Step::Push, kBudget, true}}},
      {"a huge size does not wrap around", {{Step::Push, 1, true}, {Step::Push, UINT64_MAX, false}}},
      {"size 0 always fits", {{Step::Push, kBudget, true}, {Step::Push, 0, true}, {Step::Push, 0, true}}},
      {"waiting items count until released",
       {{Step::Push, kBudget / 2, true},
        {Step::Push, kBudget / 2, true},
        {Step::Push, 1, false},
        {Step::CompleteFront, 0, true},
        {Step::Push, kBudget / 2, true},
        {Step::Push, 1, false},
        {Step::CompleteFront, 0, true},
        {Step::CompleteFront, 0, true},
        {Step::Push, kBudget, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Journal journal;
    // Held by pointer, so that a growing vector does not move the handlers the queue points at.
    std::vector<std::unique_ptr<Request>> requests;
    std::size_t front = 0;
    std::shared_ptr<LimitedQueue> queue = CreateActionQueue();
    for (const Step& step : c.steps) {
      if (step.kind == Step::CompleteFront) {
        // Skip the refused ones: they were never queued.
        while (!requests[front]->action->WasPerformed()) ++front;
        // Completing starts the next admitted item inside this call, so WasPerformed is already
        // true for it at the next step. In the last case requests 2 and 4 are refused: once 1 has
        // completed, front skips 2 and stops at 3.
        requests[front++]->action->Complete();
        continue;
      }
      auto request = std::make_unique<Request>(journal, std::to_string(requests.size()));
      EXPECT_EQ(queue->Push(request->Item(), step.size), step.admitted) << "push of " << step.size;
      if (!step.admitted) {
        EXPECT_FALSE(request->action->WasPerformed());
        EXPECT_TRUE(request->handler.errors.empty());
        // Item() made a second owner; a refused push returns before it wraps the action, so that
        // copy is gone by now.
        EXPECT_EQ(request->action.use_count(), 1);  // not kept
      }
      requests.push_back(std::move(request));
    }
    // Let every admitted item finish before the requests go.
    for (; front < requests.size(); ++front) {
      // Ascending order matters: each Complete starts the next admitted item, which therefore
      // counts as performed when the loop reaches it.
      if (requests[front]->action->WasPerformed()) requests[front]->action->Complete();
    }
  }
}

TEST(ActionQueueTest, ItemsRunOneAfterAnotherAndACompletionStartsTheNextOnTheReportingThread) {
  Journal journal;
  Request a(journal, "A"), b(journal, "B"), c(journal, "C", TestAction::Throw), d(journal, "D");
  std::shared_ptr<LimitedQueue> queue = CreateActionQueue();
  ASSERT_TRUE(queue->Push(a.Item(), 10));
  ASSERT_TRUE(queue->Push(b.Item(), 10));
  ASSERT_TRUE(queue->Push(c.Item(), 10));
  ASSERT_TRUE(queue->Push(d.Item(), 10));
  // A push that finds a predecessor in tail_ just links its node, so B, C and D wait.
  EXPECT_EQ(journal.Entries(), std::vector<std::string>{"perform A"});
  EXPECT_EQ(a.action->performer, std::this_thread::get_id());

  // Reported from another thread: B starts there, before the report returns.
  std::thread reporter([&] {
    a.action->Complete();
    EXPECT_EQ(b.action->performer, std::this_thread::get_id());
  });
  reporter.join();
  EXPECT_EQ(journal.Entries(), (std::vector<std::string>{"perform A", "complete A", "perform B"}));

  // C's start fails: its own handler hears the error and D starts.
  b.action->Complete(Common::Error(0x2A00002, "work failed", ERROR_LOCATION));
  // All of this runs inside B's Complete: C's Perform throws, StartFront tells C's handler,
  // removes C and loops on to D.
  EXPECT_EQ(journal.Entries(), (std::vector<std::string>{"perform A", "complete A", "perform B", "complete B",
                                                         "perform C", "complete C", "perform D"}));
  ASSERT_EQ(b.handler.errors.size(), 1u);
  EXPECT_EQ(b.handler.errors[0].GetCode(), 0x2A00002u);
  ASSERT_EQ(c.handler.errors.size(), 1u);
  // C gets the error its own Perform threw, not the one B completed with.
  EXPECT_EQ(c.handler.errors[0].GetCode(), 0x2A00001u);
  d.action->Complete();
  EXPECT_EQ(d.handler.errors.size(), 1u);
  EXPECT_TRUE(d.handler.errors[0].IsSuccess());
}

TEST(ActionQueueTest, ALongRunOfItemsThatCompleteInsideTheirStartDoesNotDeepenTheStack) {
  // Queued requests whose clients went away: each deferred job was cancelled
  // and reports so from inside its Perform.
  constexpr int kCount = 30000;
  // Checks that the items complete in order.
  class CountingHandler final : public Http::Async::ActionHandler {
   public:
    CountingHandler(int index, int& next) : index_(index), next_(next) {}
    void OnComplete(Common::Error error) override {
      // Counts a completion only in its turn, so next stops at the first item that is lost, late
      // or reported with another code. Reaching kCount therefore proves the whole sequence.
      if (index_ == next_ && error.GetCode() == Async::kErrorDeferredJobCanceled) ++next_;
    }

   private:
    const int index_;
    int& next_;
  };

  Journal journal;
  Request first(journal, "first");
  std::shared_ptr<LimitedQueue> queue = CreateActionQueue();
  // Left running so that the jobs pile up behind it; size 0 keeps their number independent of the
  // budget.
  ASSERT_TRUE(queue->Push(first.Item(), 0));
  int next = 0;
  std::vector<std::unique_ptr<CountingHandler>> handlers;
  for (int i = 0; i < kCount; ++i) {
    auto job = std::make_shared<Async::DeferredJob>(std::make_shared<TestAction>(journal, "never"));
    job->Cancel();
    handlers.push_back(std::make_unique<CountingHandler>(i, next));
    ASSERT_TRUE(queue->Push({job, handlers.back().get()}, 0));
  }
  // Starts the whole run. Each job reports while StartFront is active on this thread, so
  // DeferToRunningStart marks that frame and its loop takes the next item, instead of nesting
  // 30000 calls.
  first.action->Complete();
  EXPECT_EQ(next, kCount);
  // No "perform never" entry: a cancelled job does not run its inner action.
  EXPECT_EQ(journal.Entries(), (std::vector<std::string>{"perform first", "complete first"}));
}

TEST(ActionQueueTest, ConcurrentPushersRunEveryItemOnceAndNeverTwoAtATime) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 2000;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  std::atomic<int> completed{0};

  // Completes inside Perform, so the next item starts on whichever pushing
  // thread happens to run the queue.
  class CountingAction final : public Async::Action {
   public:
    CountingAction(std::atomic<int>& running, std::atomic<bool>& overlapped)
        : running_(running), overlapped_(overlapped) {}
    std::shared_ptr<Http::Async::Job> Perform(Http::Async::ActionHandler& handler) override {
      // fetch_add returns the earlier count: 0 when no other Perform is inside, 1 or more on an
      // overlap.
      if (running_.fetch_add(1) != 0) overlapped_ = true;
      // Must come before OnComplete. Completing the last item empties the queue, and another
      // thread's push may then start its item while this Perform is still returning, which would
      // look like an overlap.
      running_.fetch_sub(1);
      handler.OnComplete(Common::NoError);
      return nullptr;
    }

   private:
    std::atomic<int>& running_;
    std::atomic<bool>& overlapped_;
  };
  // Records the order of its thread's completions.
  class OrderHandler final : public Http::Async::ActionHandler {
   public:
    OrderHandler(std::atomic<int>& completed, int index, std::atomic<int>& last)
        : completed_(completed), index_(index), last_(last) {}
    void OnComplete(Common::Error) override {
      // Each pushing thread has its own sequence: item 0 must find -1, item 5 must find 4. How the
      // threads interleave is left open.
      if (last_.exchange(index_) != index_ - 1) outOfOrder = true;
      completed_.fetch_add(1);
    }
    // Not atomic: it is read only after the pushing threads have been joined.
    bool outOfOrder = false;

   private:
    std::atomic<int>& completed_;
    const int index_;
    std::atomic<int>& last_;
  };

  std::shared_ptr<LimitedQueue> queue = CreateActionQueue();
  // Created at full size because atomics cannot be moved, and the handlers keep references to the
  // elements.
  std::vector<std::atomic<int>> last(kThreads);
  std::vector<std::vector<std::unique_ptr<OrderHandler>>> handlers(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    last[t] = -1;
    for (int i = 0; i < kPerThread; ++i) handlers[t].push_back(std::make_unique<OrderHandler>(completed, i, last[t]));
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // The threads charge at most 4 * 2000 = 8000 bytes together; kBudget must cover that for
        // each push to be admitted whatever the timing.
        ASSERT_TRUE(queue->Push({std::make_shared<CountingAction>(running, overlapped), handlers[t][i].get()}, 1));
      }
    });
  }
  // Items complete inside some thread's Push, so nothing is left running after the joins.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(completed.load(), kThreads * kPerThread);
  EXPECT_FALSE(overlapped.load());
  for (int t = 0; t < kThreads; ++t) {
    // Checked before the final push, which reuses handler 0 of thread 0: it would find 1999
    // instead of -1 and set the flag.
    for (const auto& handler : handlers[t]) EXPECT_FALSE(handler->outOfOrder);
  }
  // Every byte came back.
  EXPECT_TRUE(queue->Push({std::make_shared<CountingAction>(running, overlapped), handlers[0][0].get()}, kBudget));
}

TEST(ActionQueueTest, AQueueStaysAliveWhileItHoldsItemsAndGoesWithTheLast) {
  Journal journal;
  Request a(journal, "A"), b(journal, "B");
  std::shared_ptr<LimitedQueue> queue = CreateActionQueue();
  std::weak_ptr<LimitedQueue> weak = queue;
  ASSERT_TRUE(queue->Push(a.Item(), 1));
  ASSERT_TRUE(queue->Push(b.Item(), 1));
  queue.reset();  // the session let go of it
  // Each queued action pointer captured shared_from_this, so the two items now own the queue.
  EXPECT_FALSE(weak.expired());
  a.action->Complete();
  EXPECT_TRUE(b.action->WasPerformed());
  b.action->Complete();
  // Removing B's node drops the last owner, so the queue is destroyed inside B's completion.
  // OnComplete must therefore touch no member once RemoveFront has returned false.
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(journal.Entries(), (std::vector<std::string>{"perform A", "complete A", "perform B", "complete B"}));
}

TEST(ActionQueueTest, DestroyingAQueueCancelsTheWaitingItemsAndAnswersTheirHandlers) {
  Journal journal;
  Request running(journal, "running");
  Request plain(journal, "plain");
  // A waiting item whose action is also a job, as queued requests are.
  auto inner = std::make_shared<TestAction>(journal, "deferred");
  std::weak_ptr<TestAction> innerWeak = inner;
  // Moved, so that the job is the sole owner and innerWeak can show when the job lets go.
  auto deferred = std::make_shared<Async::DeferredJob>(std::move(inner));
  RecordingHandler deferredHandler(journal, "deferred");
  {
    // The plain queue is used because a budgeted one would be kept alive by its own items and not
    // end with this block.
    Async::SimpleActionQueue queue;
    queue.Push(running.Item());
    queue.Push(plain.Item());
    queue.Push({deferred, &deferredHandler});
  }
  // The running item owes its own completion; the waiting ones never start.
  EXPECT_TRUE(running.handler.errors.empty());
  // The destructor answers in push order and skips the front. The running action still points at
  // the destroyed queue, so it must not be completed from here on.
  EXPECT_EQ(journal.Entries(), (std::vector<std::string>{"perform running", "complete plain", "complete deferred"}));
  ASSERT_EQ(plain.handler.errors.size(), 1u);
  EXPECT_EQ(plain.handler.errors[0].GetCode(), AppBackup::kErrorCanceled);
  ASSERT_EQ(deferredHandler.errors.size(), 1u);
  EXPECT_EQ(deferredHandler.errors[0].GetCode(), AppBackup::kErrorCanceled);
  EXPECT_TRUE(innerWeak.expired());  // the job was cancelled, its work let go
  EXPECT_EQ(plain.action.use_count(), 1);
}

}  // namespace
}  // namespace ArchiveServer
