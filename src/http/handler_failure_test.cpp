#include "http/handler_failure.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "common/mutex.h"
#include "http/archive_trace_test_util.h"
#include "http/archive_tracer.h"
#include "http/error_response.h"
#include "http/statistics.h"

namespace Http {
namespace {

using ArchiveServer::Testing::TraceRecorder;

constexpr std::uint32_t kRefusal = 0x2A00016;
const Common::ErrorLocation kRefusalSite = ERROR_LOCATION_AT("Handle", 7);
const Common::ErrorLocation kNotFoundSite = ERROR_LOCATION_AT("Handle", 9);

class CompletionRecorder final : public Async::ActionHandler {
 public:
  void OnComplete(Common::Error error) override { completions.push_back(std::move(error)); }
  std::vector<Common::Error> completions;
};

// Every form of the failure path: the answer is the error answer of the
// status, the completion carries the error (or the not-found error made at
// the given site), and the error is traced and counted exactly when asked.
TEST(HandlerFailureTest, AnswersTracesCountsAndCompletesAsAsked) {
  struct Case {
    const char* name;
    std::uint16_t status;
    bool traced;
    bool counted;
    bool asNotFound;
  };
  const Case cases[] = {
      {"noted nowhere", 400, false, false, false},
      {"traced", 404, true, false, false},
      {"counted", 410, false, true, false},
      {"traced and counted, as not found", 400, true, true, true},
      {"not noted, as not found", 404, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TraceRecorder recorder;
    const auto tracer = ArchiveServer::CreateArchiveTracer("A1");
    const auto counters = std::make_shared<Statistics::Requests>(std::make_shared<Common::Mutex>());
    const Common::Error error(kRefusal, "Refused.", kRefusalSite);
    const FailureNotes notes{c.traced ? tracer.get() : nullptr, c.counted ? counters : nullptr, 12.5};
    std::unique_ptr<Response> response;
    CompletionRecorder handler;
    const std::shared_ptr<Async::Job> job =
        c.asNotFound ? ReplyFailureAsNotFound(c.status, error, notes, kNotFoundSite, response, handler)
                     : ReplyFailure(c.status, error, notes, response, handler);

    EXPECT_EQ(job, nullptr);
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response->GetStatus(), c.status);
    ASSERT_EQ(handler.completions.size(), 1u);
    const Common::Error& completion = handler.completions.front();
    EXPECT_EQ(completion.GetCode(), c.asNotFound ? kErrorFileNotFound : kRefusal);
    EXPECT_EQ(completion.GetLocation().line, c.asNotFound ? 9u : 7u);

    std::size_t errorLines = 0;
    for (const auto& line : recorder.Lines()) {
      if (line.level == Common::kTraceError && line.text.rfind("Archive A1:", 0) == 0) ++errorLines;
    }
    EXPECT_EQ(errorLines, c.traced ? 1u : 0u);
    EXPECT_EQ(counters->GetFailures().count, c.counted ? 1u : 0u);
    EXPECT_EQ(counters->GetFailures().total, c.counted ? 12.5 : 0.0);
    EXPECT_EQ(counters->GetSuccesses().count, 0u);
  }
}

// A handler that returns its answer gets the same answer as one that stores
// it, and no completion is made for it.
TEST(HandlerFailureTest, ReturnedAnswerIsTheStoredOne) {
  const Common::Error error(kRefusal, "Refused.", kRefusalSite);
  const std::unique_ptr<SimpleResponse> returned = AnswerFailure(410, error, {});
  std::unique_ptr<Response> stored;
  CompletionRecorder handler;
  (void)ReplyFailure(410, error, {}, stored, handler);
  ASSERT_NE(returned, nullptr);
  EXPECT_EQ(returned->GetStatus(), stored->GetStatus());
  EXPECT_EQ(returned->GetBody()->GetSize() > 0, stored->GetBody()->GetSize() > 0);
}

}  // namespace
}  // namespace Http
