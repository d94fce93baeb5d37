/*
 * Tests a download session without a server: content requests are direct calls of
 * CreateReadingTask, and the answers are read from the response and the recording handler passed
 * in. Tasks are created but never run, so the tests see what the session decides at the moment of
 * the request: who gets the task, who is refused, and what state is left after an error or an
 * abandoned task. Ownership and tracing are checked on sessions with no request at all.
 */
#include "download/download_session.h"

#include <gtest/gtest.h>
#include <json/value.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "archive/archive_errors.h"
#include "archive/archive_scheme.h"
#include "download/download_zip_task.h"
#include "download/fake_read_archiver_test_util.h"
#include "http/archive_trace_test_util.h"
#include "http/archive_tracer.h"
#include "http/session_test_util.h"

namespace ArchiveServer {
namespace {

// Asks for the data without a size limit; a body that yields none reads as an empty string. The
// response must have a body.
std::string BodyOf(Http::Response& response) {
  Http::Body& body = *response.GetBody();
  const unsigned char* data = body.GetData(UINT64_MAX);
  return data ? std::string(reinterpret_cast<const char*>(data), body.GetSize()) : std::string();
}

// GetScheme fails with `error`, or answers none when `error` is empty.
class BrokenSchemeArchiver final : public Testing::FakeReadArchiver {
 public:
  explicit BrokenSchemeArchiver(Common::Error error) : error_(std::move(error)) {}
  std::shared_ptr<ArchiveScheme> GetScheme(std::uint64_t) override {
    // A default-constructed error is no failure, so it selects the null scheme below.
    if (error_.IsFailure()) Common::ThrowError(error_);
    return nullptr;
  }

 private:
  Common::Error error_;
};

class DownloadSessionTest : public ::testing::Test {
 protected:
  std::shared_ptr<DownloadSession> Make(std::shared_ptr<ReadArchiver> archiver) {
    // The first callback captures the fixture, so a session must not outlive its test. The second
    // does nothing, as there is no manager to remove the session from.
    return std::make_shared<DownloadSession>(
        "ID", std::move(archiver), std::make_shared<std::vector<std::string>>(), "archive", false, 0, downloadScheme_,
        std::make_shared<ExcludedPrefixes>(), [this] { ++prolongs_; }, [] {}, CreateArchiveTracer("downloads"));
  }
  std::shared_ptr<ReadArchiver> WorkingArchiver() {
    auto archiver = std::make_shared<Testing::FakeReadArchiver>();
    Json::Value document(Json::objectValue);
    document["version"] = 3;
    document["subitems"] = Json::Value(Json::objectValue);
    archiver->scheme = CreateJsonArchiveScheme(document);
    return archiver;
  }

  const std::shared_ptr<const Json::Value> downloadScheme_ = std::make_shared<Json::Value>(Json::objectValue);
  const std::shared_ptr<Http::InTaskScheduler> scheduler_ =
      std::make_shared<Http::Testing::TestInTaskScheduler>(std::make_shared<Http::Testing::TestTaskQueue>());
  // Atomic because the request threads of the racing test may reach the callback.
  std::atomic<int> prolongs_{0};
};

// Eight threads ask at once; one must get the task and the other seven a 403.
TEST_F(DownloadSessionTest, OfRacingContentRequestsExactlyOneGetsTheTask) {
  auto session = Make(WorkingArchiver());
  constexpr int kRequests = 8;
  // Sized before the threads start: each thread writes only its own element, which needs no lock
  // as long as the vectors do not grow.
  std::vector<std::unique_ptr<Http::Response>> responses(kRequests);
  std::vector<Http::Testing::RecordingHandler> handlers(kRequests);
  // Keeps the accepted task alive during the checks, since a task let go of answers its request.
  // Declared after the responses and handlers, it is destroyed before them, so that late answer
  // still finds both.
  std::vector<std::shared_ptr<AppBackup::Concurrency::Task>> tasks(kRequests);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRequests; ++i) {
    // `i` is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, i] {
      tasks[i] = session->CreateReadingTask(scheduler_, CreateArchiveTracer("request"), responses[i], handlers[i]);
    });
  }
  // The results are read only after every thread has ended.
  for (auto& thread : threads) thread.join();

  int accepted = 0;
  for (int i = 0; i < kRequests; ++i) {
    if (tasks[i]) {
      ++accepted;
      EXPECT_EQ(responses[i], nullptr);
      EXPECT_EQ(handlers[i].Count(), 0u);  // the task answers later
      continue;
    }
    // A refused request is answered at once, through the response and the handler alike.
    ASSERT_NE(responses[i], nullptr);
    EXPECT_EQ(responses[i]->GetStatus(), 403);
    const std::string body = BodyOf(*responses[i]);
    EXPECT_NE(body.find(R"("serCode":"0x02a00001")"), std::string::npos) << body;
    EXPECT_NE(body.find("Download request already in execution. Multiple download requests per download session "
                        "not supported"),
              std::string::npos)
        << body;
    EXPECT_EQ(handlers[i].Wait().GetCode(), kErrorDownloadInExecution);
  }
  EXPECT_EQ(accepted, 1);
  EXPECT_TRUE(session->IsInExecution());
  EXPECT_EQ(prolongs_, 1);  // the accepted stream restarted the expiry once
}

TEST_F(DownloadSessionTest, AnAbandonedContentRequestLetsTheNextOneThrough) {
  auto session = Make(WorkingArchiver());
  std::unique_ptr<Http::Response> first;
  std::unique_ptr<Http::Response> second;
  Http::Testing::RecordingHandler firstHandler;
  Http::Testing::RecordingHandler secondHandler;
  // As the handler does with a task that the queue refused.
  const auto refused = session->CreateReadingTask(scheduler_, CreateArchiveTracer("request"), first, firstHandler);
  ASSERT_NE(refused, nullptr);
  // The task is abandoned first, so that it will not answer the request when it is destroyed; then
  // the session is opened again.
  refused->Abandon();
  session->AbandonReadingTask();
  EXPECT_FALSE(session->IsInExecution());
  const auto next = session->CreateReadingTask(scheduler_, CreateArchiveTracer("request"), second, secondHandler);
  // The second request gets a task, not a 403, because the stream of the first was dropped.
  EXPECT_NE(next, nullptr);
  EXPECT_EQ(secondHandler.Count(), 0u);
  EXPECT_EQ(firstHandler.Count(), 0u);  // its caller answers it
}

TEST_F(DownloadSessionTest, ABackupWithoutReadableSchemeLeavesTheSessionIdle) {
  const struct {
    const char* what;
    // What the archiver throws, or no failure to make it return a null scheme.
    Common::Error error;
    // The archive's own error passes through unchanged, while a null scheme is reported as
    // kErrorItemQuery.
    std::uint32_t expected;
  } cases[] = {
      {"archive error", Common::Error(kErrorArchiveNotFound, "Slice not found.", ERROR_LOCATION),
       kErrorArchiveNotFound},
      {"no scheme", Common::Error(), kErrorItemQuery},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto session = Make(std::make_shared<BrokenSchemeArchiver>(c.error));
    for (int attempt = 0; attempt < 2; ++attempt) {  // a later request meets the same error, not 403
      std::unique_ptr<Http::Response> response;
      Http::Testing::RecordingHandler handler;
      try {
        (void)session->CreateReadingTask(scheduler_, CreateArchiveTracer("request"), response, handler);
        ADD_FAILURE() << "no error";
      } catch (const Common::Error& error) {
        EXPECT_EQ(error.GetCode(), c.expected);
      }
      // An error that is thrown answers nothing: response and handler are left to the caller.
      EXPECT_EQ(response, nullptr);
      EXPECT_EQ(handler.Count(), 0u);
      EXPECT_FALSE(session->IsInExecution());
    }
  }
}

TEST_F(DownloadSessionTest, BelongsToTheFirstOwnerBoundOnly) {
  auto session = Make(WorkingArchiver());
  // An unbound session has an empty owner, which must not match an empty caller.
  EXPECT_FALSE(session->IsOwnedBy(""));
  EXPECT_FALSE(session->IsOwnedBy("1:bob"));
  session->BindOwner("1:bob");
  session->BindOwner("1:eve");
  EXPECT_TRUE(session->IsOwnedBy("1:bob"));
  EXPECT_FALSE(session->IsOwnedBy("1:eve"));
  // The whole string counts: "2:bob" differs from "1:bob" only in the part before the colon.
  EXPECT_FALSE(session->IsOwnedBy("2:bob"));
  EXPECT_FALSE(session->IsOwnedBy(""));
}

TEST_F(DownloadSessionTest, TracesItsConstructionAndDestructionOnceWithOneAddress) {
  Testing::TraceRecorder trace;
  // Drops the only reference, so the destructor has traced before the lines are read.
  Make(WorkingArchiver()).reset();
  std::vector<std::string> constructed;
  std::vector<std::string> destroyed;
  for (const auto& line : trace.Lines(kArchiveTraceFacility)) {
    for (const auto& [marker, list] : {std::pair{"DownloadSession: constructor @", &constructed},
                                       std::pair{"DownloadSession: destructor @", &destroyed}}) {
      const auto at = line.text.find(marker);
      // Keeps what follows the marker, the printed address, to compare it as text.
      if (at != std::string::npos) list->push_back(line.text.substr(at + std::string(marker).size()));
    }
  }
  // Stops the test on a missing line, before index 0 of an empty list would be read.
  ASSERT_EQ(constructed.size(), 1u);
  ASSERT_EQ(destroyed.size(), 1u);
  EXPECT_EQ(constructed[0], destroyed[0]);
}

}  // namespace
}  // namespace ArchiveServer
