/*
 * Runs both scheduling functions on a queue with real threads and a scripted clock, covering
 * admission by size, order, the wait limit, failing work, cancellation and late completion. A test
 * takes its queues, requests and gates from the fixture, schedules work, and waits on the
 * request's handler before it reads the response. A closed gate holds work on its thread, so the
 * test can act while other requests wait behind it. The work refers to these objects, so the
 * fixture joins the threads before they are destroyed.
 */
#include "http/request_queueing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <list>
#include <string>

#include "common/message_catalog.h"
#include "http/error_response.h"
#include "http/session_test_util.h"

namespace ArchiveServer {
namespace {

using Http::Testing::Gate;
using Http::Testing::RecordingHandler;
using Http::Testing::TestQueue;

constexpr std::uint64_t kMiB = 1024 * 1024;

std::string BodyOf(Http::Response& response) {
  Http::Body& body = *response.GetBody();
  const unsigned char* data = body.GetData(UINT64_MAX);
  // Null data gives empty text, since a string must not be built from a null pointer.
  return data ? std::string(reinterpret_cast<const char*>(data), body.GetSize()) : std::string();
}

// True when `response` is the error answer of `serCode`.
bool IsErrorAnswer(Http::Response* response, std::uint16_t status, const std::string& serCode) {
  // A missing response counts as a mismatch, so the expectation fails instead of the test
  // crashing.
  if (!response || response->GetStatus() != status) return false;
  return BodyOf(*response).find(R"("serCode":")" + serCode + R"(")") != std::string::npos;
}

std::unique_ptr<Http::Response> Answer(std::uint16_t status, const std::string& text) {
  auto response = std::make_unique<Http::SimpleResponse>(status);
  response->SetBody(std::make_unique<Http::StringBody>(text));
  return response;
}

class RequestQueueingTest : public ::testing::Test {
 protected:
  // Runs while the fixture's members still exist. One JoinAll may leave a thread that was started
  // meanwhile, hence the loop until none is unfinished.
  void TearDown() override {
    // Queued work starts further threads from the threads it runs on.
    while (threads_->GetUnfinishedCount() > 0) threads_->JoinAll();
  }

  // Times the wait: the scheduling reads 0, every later reading `waited`.
  RequestExecution Execution(std::int64_t waited = 0) {
    // The scheduling function reads the clock and then copies it into the job, which reads it on
    // another thread. The copies must therefore share one atomic counter. With a wait of 5 the
    // readings are 0, 5, 5.
    auto readings = std::make_shared<std::atomic<int>>(0);
    return RequestExecution{[readings, waited] { return (*readings)++ == 0 ? 0 : waited; }, threads_};
  }

  // A request of `size` whose work answers 200 with `text` once `gate` (if
  // any) is open.
  struct Request {
    std::unique_ptr<Http::Response> response;
    RecordingHandler handler;
    std::shared_ptr<Http::Async::Job> job;
    std::atomic<bool> ran{false};
  };
  void Schedule(TestQueue& queue, Request& request, std::uint64_t size, const std::string& text, Gate* gate = nullptr,
                std::int64_t waited = 0) {
    request.job = ScheduleSyncRequestProcessing(
        queue, size, request.response, request.handler,
        [&request, text, gate] {
          // The flag is set after the gate, so it stays false while the work is held there as well
          // as when it is not run.
          if (gate) gate->Pass();
          request.ran = true;
          return Answer(200, text);
        },
        Execution(waited));
  }

  // An asynchronous request whose work answers 200 at once.
  void ScheduleAsync(LimitedQueue& queue, Request& request) {
    request.job = ScheduleRequestProcessing(
        queue, 10, request.response, request.handler,
        [&request](std::unique_ptr<Http::Response>& slot, Http::Async::ActionHandler& done) {
          request.ran = true;
          slot = Answer(200, "async");
          // The slot is filled first, because the waiting test may read the response as soon as
          // the completion is heard.
          done.OnComplete(Common::NoError);
          // Null means that there is nothing left to cancel, and the context is then given no
          // further job.
          return std::shared_ptr<Http::Async::Job>();
        },
        Execution());
  }

  static bool IsCanceled(const Common::Error& error) {
    // The code alone would not do: it is 1, which the queued work also reports for a standard
    // exception. The text tells them apart.
    return error.GetCode() == Async::kErrorDeferredJobCanceled &&
           error.Describe() == Common::UString(Common::GetMessageText(Common::Msg::Canceled));
  }

  // Queues, requests and gates live until every thread has been joined.
  TestQueue& NewQueue() { return *queues_.emplace_back(std::make_unique<TestQueue>()); }
  Request& NewRequest() { return *requests_.emplace_back(std::make_unique<Request>()); }
  Gate& NewGate() { return *gates_.emplace_back(std::make_unique<Gate>()); }

  std::shared_ptr<Async::SynchronousActionThreads> threads_ = std::make_shared<Async::SynchronousActionThreads>();
  // Held by pointer, so the addresses that queued work has captured stay valid as the lists grow.
  std::list<std::unique_ptr<TestQueue>> queues_;
  std::list<std::unique_ptr<Request>> requests_;
  std::list<std::unique_ptr<Gate>> gates_;
};

TEST_F(RequestQueueingTest, ARequestLargerThanTheBudgetIsRefusedEvenByAnIdleQueue) {
  const struct {
    // Exactly 4 MiB is still admitted and one byte more is refused, which fixes the edge of the
    // budget.
    std::uint64_t size;
    bool admitted;
  } cases[] = {{0, true}, {4 * kMiB, true}, {4 * kMiB + 1, false}, {UINT64_MAX, false}};
  for (const auto& c : cases) {
    TestQueue& queue = NewQueue();
    Request& request = NewRequest();
    Schedule(queue, request, c.size, "done");
    const Common::Error error = request.handler.Wait();
    if (c.admitted) {
      EXPECT_TRUE(error.IsSuccess()) << c.size;
      ASSERT_TRUE(request.response) << c.size;
      EXPECT_EQ(BodyOf(*request.response), "done");
    } else {
      // A refusal is reported twice, as the handler's error and as the 503 answer. Synchronous
      // work that waited too long has only the answer.
      EXPECT_EQ(error.GetCode(), Http::kErrorQueueOverflow) << c.size;
      EXPECT_TRUE(IsErrorAnswer(request.response.get(), 503, "0x02a00034")) << c.size;
      EXPECT_NE(BodyOf(*request.response).find(R"("reason":"QueueOverflow")"), std::string::npos);
      EXPECT_FALSE(request.ran);
    }
    EXPECT_EQ(request.handler.Count(), 1u);
    // A job is returned even for a refused request, so callers need no null check.
    EXPECT_NE(request.job, nullptr);
  }
}

TEST_F(RequestQueueingTest, WaitingAndRunningRequestsHoldTheirBytesUntilTheyComplete) {
  TestQueue& queue = NewQueue();
  Gate& gate = NewGate();
  Request& first = NewRequest();
  Request& second = NewRequest();
  Request& third = NewRequest();
  // The gate keeps these 3 MiB charged. Another 3 MiB would make 6, over the budget of 4, so the
  // second request is refused without waiting.
  Schedule(queue, first, 3 * kMiB, "first", &gate);
  Schedule(queue, second, 3 * kMiB, "second");  // refused while the first runs
  EXPECT_EQ(second.handler.Wait().GetCode(), Http::kErrorQueueOverflow);
  EXPECT_TRUE(IsErrorAnswer(second.response.get(), 503, "0x02a00034"));

  gate.Open();
  EXPECT_TRUE(first.handler.Wait().IsSuccess());
  EXPECT_EQ(BodyOf(*first.response), "first");
  // Read straight after the wait, so the bytes must have been given back before the handler was
  // told.
  EXPECT_EQ(queue.GetUsed(), 0u);
  Schedule(queue, third, 3 * kMiB, "third");
  EXPECT_TRUE(third.handler.Wait().IsSuccess());
  EXPECT_EQ(BodyOf(*third.response), "third");
}

TEST_F(RequestQueueingTest, RequestsOfOneQueueRunOneAfterAnother) {
  TestQueue& queue = NewQueue();
  Gate& gate = NewGate();
  Request& first = NewRequest();
  Request& second = NewRequest();
  Schedule(queue, first, 10, "first", &gate);
  Schedule(queue, second, 10, "second");
  EXPECT_FALSE(second.ran);  // waits behind the blocked first
  EXPECT_EQ(second.handler.Count(), 0u);
  gate.Open();
  EXPECT_TRUE(second.handler.Wait().IsSuccess());
  // No wait is needed here: the second request starts only after the first has completed.
  EXPECT_EQ(first.handler.Count(), 1u);
  EXPECT_EQ(BodyOf(*second.response), "second");
}

TEST_F(RequestQueueingTest, ARequestWhoseTurnComesAfterSixtySecondsIsAnsweredWithOverflow) {
  const struct {
    std::int64_t waited;
    // The limit itself is still in time, as the check is for a wait greater than it. One
    // nanosecond more is too late.
    bool runs;
  } cases[] = {{0, true}, {kQueueWaitLimitNs, true}, {kQueueWaitLimitNs + 1, false}, {3600 * kQueueWaitLimitNs, false}};
  for (const auto& c : cases) {
    TestQueue& queue = NewQueue();
    Request& request = NewRequest();
    // The wait is simulated through the second clock reading, so even the longest case takes no
    // real time.
    Schedule(queue, request, 10, "done", nullptr, c.waited);
    // The answer carries the failure; the request itself completes.
    EXPECT_TRUE(request.handler.Wait().IsSuccess()) << c.waited;
    EXPECT_EQ(request.ran, c.runs) << c.waited;
    if (c.runs) {
      EXPECT_EQ(BodyOf(*request.response), "done");
    } else {
      EXPECT_TRUE(IsErrorAnswer(request.response.get(), 503, "0x02a00034")) << c.waited;
    }
  }
}

TEST_F(RequestQueueingTest, AFailingWorkIsAnsweredWithItsErrorDocument) {
  TestQueue& queue = NewQueue();
  Request& request = NewRequest();
  request.job = ScheduleSyncRequestProcessing(
      queue, 10, request.response, request.handler,
      []() -> std::unique_ptr<Http::Response> {
        Common::ThrowError(Common::Error(0x2A00019, "Numeric query value out of range: x", ERROR_LOCATION));
      },
      Execution());
  // The exception is turned into the answer on the work's thread, so the handler still hears a
  // success.
  EXPECT_TRUE(request.handler.Wait().IsSuccess());
  EXPECT_TRUE(IsErrorAnswer(request.response.get(), 400, "0x02a00019"));
}

// A request cancelled while it waits: synchronous or asynchronous work, its
// work never runs and the request completes with "Canceled." (while its
// caller still holds the job, as the engine does).
TEST_F(RequestQueueingTest, ARequestCancelledWhileWaitingIsNeverRunAndCompletesCanceled) {
  for (const bool asynchronous : {false, true}) {
    TestQueue& queue = NewQueue();
    Gate& gate = NewGate();
    Request& first = NewRequest();
    Request& second = NewRequest();
    Schedule(queue, first, 10, "first", &gate);
    if (asynchronous) {
      ScheduleAsync(queue, second);
    } else {
      Schedule(queue, second, 10, "second");
    }
    second.job->Cancel();
    // Opened before the wait below, because a cancelled synchronous request completes only when
    // its turn comes, behind the first. The asynchronous one has completed by then.
    gate.Open();
    EXPECT_TRUE(IsCanceled(second.handler.Wait())) << asynchronous;
    EXPECT_FALSE(second.ran) << asynchronous;
    // Cancelling reports through the handler alone and leaves the slot as it was, here null.
    EXPECT_EQ(second.response, nullptr) << asynchronous;
    EXPECT_TRUE(first.handler.Wait().IsSuccess()) << asynchronous;
    EXPECT_EQ(second.handler.Count(), 1u) << asynchronous;
  }
}

// Asynchronous work: started with a handler it completes later.
TEST_F(RequestQueueingTest, AsynchronousWorkLetsTheQueueMoveOnAndCompletesItsRequestOnce) {
  TestQueue& queue = NewQueue();
  Http::Async::ActionHandler* started = nullptr;
  std::unique_ptr<Http::Response>* startedSlot = nullptr;
  Gate& startedGate = NewGate();
  Request& async = NewRequest();
  async.job = ScheduleRequestProcessing(
      queue, 10, async.response, async.handler,
      [&](std::unique_ptr<Http::Response>& slot, Http::Async::ActionHandler& handler) {
        started = &handler;
        startedSlot = &slot;
        // Opened after both pointers are written. The test passes this gate before it reads them,
        // so it sees them set.
        startedGate.Open();
        return std::shared_ptr<Http::Async::Job>();
      },
      Execution());
  startedGate.Pass();

  // The next request runs although the first has not completed.
  Request& next = NewRequest();
  Schedule(queue, next, 10, "next");
  EXPECT_TRUE(next.handler.Wait().IsSuccess());
  EXPECT_EQ(async.handler.Count(), 0u);

  *startedSlot = Answer(201, "async");
  // Completes the context from the test's thread. The pointer is valid because the request's job
  // is that context and is still held.
  started->OnComplete(Common::NoError);
  EXPECT_TRUE(async.handler.Wait().IsSuccess());
  EXPECT_EQ(async.handler.Count(), 1u);
  EXPECT_EQ(BodyOf(*async.response), "async");
}

TEST_F(RequestQueueingTest, RefusedOrExpiredAsynchronousWorkCompletesItsRequestWithOverflow) {
  const struct {
    // The first case exceeds the budget and is refused while scheduling. The second is admitted
    // but finds its wait too long when its turn comes.
    std::uint64_t size;
    std::int64_t waited;
  } cases[] = {{4 * kMiB + 1, 0}, {10, kQueueWaitLimitNs + 1}};
  for (const auto& c : cases) {
    TestQueue& queue = NewQueue();
    Request& request = NewRequest();
    request.job = ScheduleRequestProcessing(
        queue, c.size, request.response, request.handler,
        [&](std::unique_ptr<Http::Response>&, Http::Async::ActionHandler&) {
          request.ran = true;
          return std::shared_ptr<Http::Async::Job>();
        },
        Execution(c.waited));
    // Unlike expired synchronous work, expired asynchronous work passes the overflow to the
    // handler too, since it completes the context with the error.
    EXPECT_EQ(request.handler.Wait().GetCode(), Http::kErrorQueueOverflow) << c.size;
    EXPECT_TRUE(IsErrorAnswer(request.response.get(), 503, "0x02a00034")) << c.size;
    EXPECT_FALSE(request.ran);
    request.job.reset();  // the context: releasing it must not complete again
    EXPECT_EQ(request.handler.Count(), 1u);
  }
}

}  // namespace
}  // namespace ArchiveServer
