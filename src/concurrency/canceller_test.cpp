/*
 * Checks the canceller from both sides: what the work sees before and after cancellation, and
 * which callbacks are told, how often and on which thread. Callbacks write their ids to a log, so
 * order and repetition show in one comparison.
 */
#include "concurrency/canceller.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "common/utf8.h"
#include "concurrency/trace_capture_test_util.h"

namespace AppBackup {
namespace {

// Records the id and the calling thread before it may throw, so a failing callback is still
// visible in the log.
class Callback : public CancelCallback {
 public:
  Callback(std::vector<int>* log, int id) : log_(log), id_(id) {}
  void OnCancel() override {
    log_->push_back(id_);
    thread = std::this_thread::get_id();
    if (fail) Common::ThrowError(Common::Error(0x60006, ERROR_LOCATION));
  }
  bool fail = false;
  std::thread::id thread;

 private:
  std::vector<int>* log_;
  int id_;
};

TEST(StandardCancellerTest, NotCancelledAtFirst) {
  auto canceller = CreateStandardCanceller();
  EXPECT_FALSE(canceller->IsCancelled());
  EXPECT_NO_THROW(canceller->ThrowIfCancelled(ERROR_LOCATION));
}

TEST(StandardCancellerTest, CancelTellsRegisteredCallbacksOnceInOrder) {
  Testing::TraceCapture trace;
  auto canceller = CreateStandardCanceller();
  std::vector<int> log;
  auto first = std::make_shared<Callback>(&log, 1);
  first->fail = true;  // traced, the next is still told
  auto second = std::make_shared<Callback>(&log, 2);
  auto unregistered = std::make_shared<Callback>(&log, 3);
  auto destroyed = std::make_shared<Callback>(&log, 4);
  auto r1 = canceller->RegisterCancelCallback(first);
  auto r2 = canceller->RegisterCancelCallback(second);
  auto r3 = canceller->RegisterCancelCallback(unregistered);
  auto r4 = canceller->RegisterCancelCallback(destroyed);
  // Callback 3 loses its registration but stays alive; callback 4 keeps its handle r4 but is
  // destroyed. Neither may show up in the log.
  r3.reset();
  destroyed.reset();
  // Callbacks run on the thread that cancels, which the thread id check below relies on. Joining
  // first makes the unguarded log and ids readable here.
  std::thread canceller_thread([&] { canceller->Cancel(); });
  canceller_thread.join();
  // The signal is already latched, so this second call tells nobody and the log stays at 1, 2.
  canceller->Cancel();
  EXPECT_EQ(log, (std::vector<int>{1, 2}));
  EXPECT_NE(second->thread, std::this_thread::get_id());
  ASSERT_EQ(trace.Errors().size(), 1u);
  EXPECT_EQ(trace.Errors()[0].level, Common::kTraceDebug);

  auto late = std::make_shared<Callback>(&log, 5);
  auto r5 = canceller->RegisterCancelCallback(late);
  EXPECT_EQ(log, (std::vector<int>{1, 2, 5}));  // told inside the registration
  EXPECT_TRUE(canceller->IsCancelled());
  try {
    // The made-up location must come back unchanged in the error, which shows that it names the
    // caller and not the canceller's own code.
    canceller->ThrowIfCancelled(ERROR_LOCATION_AT("CallerFunction", 77));
    FAIL();
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetCode(), kErrorCanceled);
    EXPECT_EQ(Common::ConvertToUtf8(error.Describe()), "Canceled.");
    EXPECT_STREQ(error.GetLocation().function, "CallerFunction");
    EXPECT_EQ(error.GetLocation().line, 77u);
  }
}

}  // namespace
}  // namespace AppBackup
