/*
 * Tests how a composite context hands one completion to its parent handler, cancels the jobs added
 * to it and reports for itself when released uncompleted. RecordingParent counts the reports and
 * keeps the last error; LoggingJob shows which jobs were cancelled and in what order. Contexts and
 * jobs work on the test's parent and log by reference, so each test declares these first and they
 * outlive the context. Inner scopes end a context early where its release is part of what is
 * checked.
 */
#include "http/action_context.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "common/error_test_util.h"

namespace ArchiveServer {
namespace {

class RecordingParent final : public Http::Async::ActionHandler {
 public:
  void OnComplete(Common::Error error) override {
    // Atomic because one test completes from eight threads; `last` is plain and relies on a single
    // call getting through.
    calls.fetch_add(1);
    last = std::move(error);
  }
  std::atomic<int> calls{0};
  Common::Error last;
};

// Writes its name into a shared log when cancelled.
class LoggingJob final : public Http::Async::Job {
 public:
  LoggingJob(std::string name, std::vector<std::string>& log) : name_(std::move(name)), log_(log) {}
  void Cancel() override { log_.push_back(name_); }

 private:
  std::string name_;
  // Not owned: the log must outlive the job, also when the job is held by a context.
  std::vector<std::string>& log_;
};

using Common::Testing::ErrorText;

// The inner scope destroys the context before the parent is checked, so a further report from its
// release would show up as a second call.
TEST(CompositeActionContextTest, CompletesItsParentOnceAndRefusesASecondCompletion) {
  RecordingParent parent;
  {
    auto context = std::make_shared<CompositeActionContext>(parent);
    context->OnComplete(Common::Error(0x2A00009, "first", ERROR_LOCATION));
    // The refusal is thrown to the second caller; the parent keeps the first error.
    try {
      context->OnComplete(Common::Error());
      ADD_FAILURE() << "a second completion must be refused";
    } catch (const Common::Error& error) {
      EXPECT_EQ(error.GetCode(), 1u);
      EXPECT_EQ(ErrorText(error), "Completion called twice.");
      EXPECT_STREQ(error.GetLocation().function, "Completed");
    }
  }
  EXPECT_EQ(parent.calls.load(), 1);  // the release after completion adds nothing
  EXPECT_EQ(parent.last.GetCode(), 0x2A00009u);
  EXPECT_EQ(ErrorText(parent.last), "first");
}

TEST(CompositeActionContextTest, OneOfManyConcurrentCompletionsReachesTheParent) {
  RecordingParent parent;
  auto context = std::make_shared<CompositeActionContext>(parent);
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      // An exception leaving a thread function would end the program, so each thread catches its
      // own refusal. An error with another text is not counted and makes the last check fail.
      try {
        context->OnComplete(Common::Error());
      } catch (const Common::Error& error) {
        if (ErrorText(error) == "Completion called twice.") refused.fetch_add(1);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(parent.calls.load(), 1);
  // Eight completions, one passed on, leaves 7 refused.
  EXPECT_EQ(refused.load(), 7);
}

TEST(CompositeActionContextTest, CancelReachesEveryJobInOrderAndLaterJobsAtOnce) {
  RecordingParent parent;
  std::vector<std::string> log;
  auto context = std::make_shared<CompositeActionContext>(parent);
  context->AddJob(std::make_shared<LoggingJob>("first", log));
  // A null job is accepted and skipped: Cancel below logs just the two real ones.
  context->AddJob(nullptr);
  context->AddJob(std::make_shared<LoggingJob>("second", log));
  EXPECT_TRUE(log.empty());
  context->Cancel();
  EXPECT_EQ(log, (std::vector<std::string>{"first", "second"}));
  context->Cancel();  // once only
  EXPECT_EQ(log.size(), 2u);
  // Added after Cancel, the job is cancelled within AddJob itself, with no further Cancel call.
  context->AddJob(std::make_shared<LoggingJob>("late", log));
  EXPECT_EQ(log, (std::vector<std::string>{"first", "second", "late"}));
  // Cancelling is not completing: the context still takes its one completion, and the parent has
  // heard nothing before it.
  context->OnComplete(Common::Error());
  EXPECT_EQ(parent.calls.load(), 1);
}

// Cancel of the first job calls back into AddJob on the same context. A context that held a
// non-recursive lock while cancelling its jobs would hang here.
TEST(CompositeActionContextTest, AJobCancelledByTheContextMayAddAnotherJob) {
  RecordingParent parent;
  std::vector<std::string> log;
  auto context = std::make_shared<CompositeActionContext>(parent);
  class AddingJob final : public Http::Async::Job {
   public:
    AddingJob(CompositeActionContext& context, std::vector<std::string>& log) : context_(context), log_(log) {}
    void Cancel() override {
      log_.push_back("adding");
      context_.AddJob(std::make_shared<LoggingJob>("added", log_));
    }

   private:
    // A reference rather than a shared pointer: the context holds the job, so a shared pointer
    // back would form a cycle and neither would be freed.
    CompositeActionContext& context_;
    std::vector<std::string>& log_;
  };
  context->AddJob(std::make_shared<AddingJob>(*context, log));
  context->AddJob(std::make_shared<LoggingJob>("next", log));
  context->Cancel();
  // "added" comes before "next": the context already counts as cancelled while it walks its jobs,
  // so the new job is cancelled at once, inside the first job's Cancel.
  EXPECT_EQ(log, (std::vector<std::string>{"adding", "added", "next"}));
  context->OnComplete(Common::Error());
}

TEST(CompositeActionContextTest, ReleaseWithoutCompletionTellsTheParentAndLeavesJobsAlone) {
  RecordingParent parent;
  std::vector<std::string> log;
  auto job = std::make_shared<LoggingJob>("held", log);
  // Watches the job without keeping it alive. The test's own pointer is moved into the context, so
  // expiry shows that the context let go of the last one.
  std::weak_ptr<Http::Async::Job> watch = job;
  {
    auto context = std::make_shared<CompositeActionContext>(parent);
    context->AddJob(std::move(job));
  }
  EXPECT_TRUE(log.empty());
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(parent.calls.load(), 1);
  // Code 1 is also that of a refused second completion; only the text tells the two apart.
  EXPECT_EQ(parent.last.GetCode(), 1u);
  EXPECT_EQ(ErrorText(parent.last), "Completion callback is not called.");
}

// Releasing the inner context makes it report to a parent that answers with an exception, which
// would end the program if it left the destructor. The cast makes the parent count as a plain
// handler, as overload resolution would otherwise prefer copying it.
TEST(CompositeActionContextTest, AReleaseThatCannotReportDoesNotStopTheProgram) {
  RecordingParent outer;
  auto parent = std::make_shared<CompositeActionContext>(outer);
  parent->OnComplete(Common::Error());
  // The inner context's late report is refused by its completed parent.
  { auto inner = std::make_shared<CompositeActionContext>(static_cast<Http::Async::ActionHandler&>(*parent)); }
  EXPECT_EQ(outer.calls.load(), 1);
}

// Unlike a composite context, this handler accepts repeated completions, with or without an error.
TEST(NullActionHandlerTest, IsOneHandlerThatDoesNothing) {
  Http::Async::ActionHandler& handler = GetNullActionHandler();
  EXPECT_EQ(&handler, &GetNullActionHandler());
  handler.OnComplete(Common::Error(1, "ignored", ERROR_LOCATION));
  handler.OnComplete(Common::Error());
}

}  // namespace
}  // namespace ArchiveServer
