/*
 * Checks how signals reach listeners in the repeating and the once-signalling holder, including
 * listeners that are destroyed, throw, or unregister while being called. Recording listeners
 * append to a log shared within each test, so one comparison covers both who was called and in
 * which order. The last test exercises on its own the spin lock on which the holders rely.
 */
#include "concurrency/callback_holder.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "concurrency/trace_capture_test_util.h"

namespace AppBackup {
namespace {

class Listener {
 public:
  virtual void OnEvent(const Common::Error& error) = 0;
  virtual ~Listener() = default;
};

// Logs "name:code" with the code in decimal, so 0x10001 appears as 65537. The log pointer is not
// owned and must outlive the calls.
class Recorder : public Listener {
 public:
  Recorder(std::vector<std::string>* log, std::string name) : log_(log), name_(std::move(name)) {}
  void OnEvent(const Common::Error& error) override {
    log_->push_back(name_ + ":" + std::to_string(error.GetCode()));
    // Runs after the log entry is made, so a listener whose action throws still leaves a trace of
    // having been called.
    if (action) action();
  }
  std::function<void()> action;

 private:
  std::vector<std::string>* log_;
  std::string name_;
};

using Once = OnceSignallingCallbackHolder<Listener, &Listener::OnEvent>;
using Repeating = CallbackHolder<Listener, &Listener::OnEvent>;

const Common::Error kFirst(0x10001, ERROR_LOCATION_AT("test", 1));
const Common::Error kSecond(0x10002, ERROR_LOCATION_AT("test", 2));

TEST(OnceSignallingCallbackHolderTest, LatchesTheFirstSignalAndCallsLateListenersInsideRegister) {
  Once holder;
  std::vector<std::string> log;
  auto early = std::make_shared<Recorder>(&log, "early");
  auto earlyRegistration = holder.Register(early);
  holder.Signal(kFirst);
  holder.Signal(kSecond);  // ignored while latched
  EXPECT_EQ(log, (std::vector<std::string>{"early:65537"}));

  auto late = std::make_shared<Recorder>(&log, "late");
  auto lateRegistration = holder.Register(late);
  EXPECT_EQ(log, (std::vector<std::string>{"early:65537", "late:65537"}));

  holder.Reset();
  // Reset forgets only the latched signal and leaves the registrations alone, so both listeners
  // get the new one, in registration order.
  holder.Signal(kSecond);
  EXPECT_EQ(log, (std::vector<std::string>{"early:65537", "late:65537", "early:65538", "late:65538"}));
}

TEST(CallbackHolderTest, RepeatingHolderRemembersNothing) {
  Repeating holder;
  std::vector<std::string> log;
  // Nobody is registered yet, and this holder keeps no signal for later: the registration below
  // must leave the log empty.
  holder.Signal(kFirst);
  auto listener = std::make_shared<Recorder>(&log, "a");
  auto registration = holder.Register(listener);
  EXPECT_TRUE(log.empty());
  holder.Signal(kSecond);
  holder.Signal(kSecond);
  EXPECT_EQ(log, (std::vector<std::string>{"a:65538", "a:65538"}));
}

TEST(CallbackHolderTest, DestroyedListenersAreSkippedAndUnregisteredOnesNotCalled) {
  Repeating holder;
  std::vector<std::string> log;
  auto gone = std::make_shared<Recorder>(&log, "gone");
  auto kept = std::make_shared<Recorder>(&log, "kept");
  auto dropped = std::make_shared<Recorder>(&log, "dropped");
  auto r1 = holder.Register(gone);
  auto r2 = holder.Register(kept);
  auto r3 = holder.Register(dropped);
  // Two different ways out: `gone` dies while its handle r1 lives on, so its weak reference can no
  // longer be locked, whereas resetting r3 removes the entry of a listener that is still alive.
  gone.reset();
  r3.reset();
  holder.Signal(kFirst);
  EXPECT_EQ(log, (std::vector<std::string>{"kept:65537"}));
}

TEST(CallbackHolderTest, AThrowingListenerIsTracedAndTheNextStillCalled) {
  Testing::TraceCapture trace;
  Repeating holder;
  std::vector<std::string> log;
  auto thrower = std::make_shared<Recorder>(&log, "thrower");
  // A Common::Error is caught around each single listener call, so delivery goes on with `next`
  // and the error ends up in the trace.
  thrower->action = [] { Common::ThrowError(Common::Error(0x20002, ERROR_LOCATION)); };
  auto next = std::make_shared<Recorder>(&log, "next");
  auto r1 = holder.Register(thrower);
  auto r2 = holder.Register(next);
  holder.Signal(kFirst);
  EXPECT_EQ(log, (std::vector<std::string>{"thrower:65537", "next:65537"}));
  auto errors = trace.Errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].level, Common::kTraceDebug);
  EXPECT_EQ(errors[0].error.GetCode(), 0x20002u);
}

TEST(CallbackHolderTest, OtherExceptionsLeaveTheSignalButTheLatchStays) {
  Once holder;
  std::vector<std::string> log;
  auto thrower = std::make_shared<Recorder>(&log, "thrower");
  thrower->action = [] { throw std::runtime_error("boom"); };
  auto next = std::make_shared<Recorder>(&log, "next");
  auto r1 = holder.Register(thrower);
  auto r2 = holder.Register(next);
  // A runtime_error is not caught by the guard and breaks off the delivery loop, so `next` is
  // never told. The latch is set before delivery starts and is not undone, so a repeated signal
  // would not reach `next` either.
  EXPECT_THROW(holder.Signal(kFirst), std::runtime_error);
  EXPECT_EQ(log, (std::vector<std::string>{"thrower:65537"}));
  EXPECT_TRUE(holder.IsSignalled());
}

TEST(CallbackHolderTest, ListenerMayUnregisterItselfAndHandlesMayOutliveTheHolder) {
  std::vector<std::string> log;
  CallbackRegistrationPtr registration;
  auto listener = std::make_shared<Recorder>(&log, "self");
  {
    Repeating holder;
    registration = holder.Register(listener);
    // Destroying the handle takes the holder's spin lock from inside a delivery. That works only
    // because listeners are called outside the lock, from a copied list; calling them under the
    // lock would hang here.
    listener->action = [&] { registration.reset(); };
    holder.Signal(kFirst);
    holder.Signal(kSecond);
    EXPECT_EQ(log, (std::vector<std::string>{"self:65537"}));
    listener->action = nullptr;
    // Leaves a live handle behind when the holder goes out of scope; the handle refers to the
    // listener list only weakly.
    registration = holder.Register(listener);
  }
  registration.reset();  // the holder is gone: no effect
  EXPECT_EQ(log.size(), 1u);
}

// Four threads add 20000 each, so the total is 80000 only if no increment is lost. The counter is
// deliberately not atomic: the lock alone protects it.
TEST(SpinLockTest, SerialisesCounterUpdates) {
  SpinLock lock;
  std::uint64_t counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        SpinLockGuard guard(lock);
        ++counter;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(counter, 80000u);
}

}  // namespace
}  // namespace AppBackup
