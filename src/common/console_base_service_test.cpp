/*
 * Drives the service loop with real process signals and checks the calls it makes, the error it
 * returns and the state it leaves behind. Tests that enter the loop run it in a forked child,
 * which reports its findings as bits of the exit status because expectations failing there would
 * not reach the parent. Tests with a failing start never reach the loop and stay in the test
 * process. A recording service logs the callbacks in order, and a bound datagram socket takes the
 * supervisor's place.
 */
#include "common/console_base_service.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/common_test_util.h"
#include "common/safe_close.h"

namespace BaseSvc {
namespace {

using Common::Testing::NowMs;

// A datagram socket standing in for the supervisor. `name` is a path, or an
// abstract name when it starts with '@'.
class NotifyListener {
 public:
  // Binding happens here, before the service runs, so a datagram sent before Receive is called
  // waits in the socket's queue.
  explicit NotifyListener(const std::string& name) : name_(name) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.data(), name.size());
    if (name[0] == '@') address.sun_path[0] = 0;
    // The length covers just the bytes of the name. In an abstract name every counted byte is
    // significant, so passing the whole structure would bind a different name from the one the
    // service sends to.
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&address),
                  static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size())) == 0;
  }
  ~NotifyListener() {
    SafeClose(fd_);
    // Only a path leaves a file behind; an abstract name disappears with its socket.
    if (name_[0] == '/') unlink(name_.c_str());
  }
  bool Bound() const { return bound_; }
  // The next datagram, or "" when none arrives within `milliseconds`.
  std::string Receive(int milliseconds) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, milliseconds) != 1) return "";
    char buffer[64];
    const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : "";
  }

 private:
  std::string name_;
  int fd_;
  bool bound_ = false;
};

// The process id and the clock keep names from parallel or repeated runs apart. A prefix of "@"
// yields an abstract name, "/tmp/" a path.
std::string UniqueName(const char* prefix) {
  return std::string(prefix) + "veltora-notify-" + std::to_string(getpid()) + "-" + std::to_string(NowMs());
}

// Records the calls the loop makes.
class TestService : public ConsoleBaseService {
 public:
  std::function<int(int call)> onTimer;  // by call number, from 1
  Common::Error startResult;
  Common::Error stopResult;
  std::vector<std::string> calls;
  std::vector<std::int64_t> timerTimes;

  Common::Error Start(int argument, void* data) override {
    calls.push_back("Start " + std::to_string(argument) + (data ? " data" : " null"));
    return startResult;
  }
  int OnTimer() override {
    calls.push_back("OnTimer");
    timerTimes.push_back(NowMs());
    // The time was pushed just before, so the size is the number of this call, starting at 1.
    // Without a function the loop gets kNoTimer and waits for signals alone.
    return onTimer ? onTimer(static_cast<int>(timerTimes.size())) : kNoTimer;
  }
  void OnStopping(int value) override { calls.push_back("OnStopping " + std::to_string(value)); }
  Common::Error Stop() override {
    calls.push_back("Stop");
    return stopResult;
  }
  void OnChildExited() override { calls.push_back("OnChildExited"); }
  const char* GetServiceName() override { return "Test Service"; }
};

// Runs `body` in a forked child (so process signals stay there) and returns
// its exit status, or -1 when it did not exit normally.
int RunInChild(const std::function<int()>& body, const std::function<void(pid_t)>& parent = {}) {
  const pid_t child = fork();
  // _Exit skips destructors and exit handlers, so the child's copy of a listener does not unlink
  // the socket file the parent still uses.
  if (child == 0) std::_Exit(body());
  // Runs before waitpid, while the child has not been reaped, so its process id is still valid for
  // kill.
  if (parent) parent(child);
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool MaskHas(int signal) {
  sigset_t mask;
  // With a null new set the call changes nothing and only reads the current mask.
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  return sigismember(&mask, signal) == 1;
}

TEST(ConsoleBaseServiceTest, ReportsReadinessAndStopsOnSigterm) {
  const std::string path = "/tmp/" + UniqueName("");
  NotifyListener listener(path);
  ASSERT_TRUE(listener.Bound());
  std::string received;
  const int status = RunInChild(
      [&] {
        setenv("NOTIFY_SOCKET", path.c_str(), 1);
        TestService service;
        service.stopResult = Common::Error(0x1234, ERROR_LOCATION);
        const Common::Error result = service.StartService(0, nullptr);
        const std::vector<std::string> expected = {"Start 0 null", "OnTimer", "OnStopping 0", "Stop"};
        // Each failed check sets its own bit, so an exit status of 6 means wrong calls (2) and a
        // variable that is still set (4).
        int failures = 0;
        if (result.GetCode() != 0x1234) failures |= 1;
        if (service.calls != expected) failures |= 2;
        if (std::getenv("NOTIFY_SOCKET")) failures |= 4;
        if (MaskHas(SIGTERM)) failures |= 8;  // restored
        return failures;
      },
      [&](pid_t child) {
        // Readiness is sent after the signals are blocked, so SIGTERM stays pending until the loop
        // takes it instead of killing the child. The timeout keeps a silent child from hanging the
        // test.
        received = listener.Receive(10000);
        kill(child, SIGTERM);
      });
  EXPECT_EQ(received, "READY=1");
  EXPECT_EQ(status, 0);
}

TEST(ConsoleBaseServiceTest, FailedStartSkipsTheLoopAndIsNotReportedReady) {
  const std::string name = UniqueName("@");
  NotifyListener listener(name);
  ASSERT_TRUE(listener.Bound());
  setenv("NOTIFY_SOCKET", name.c_str(), 1);
  TestService service;
  // The failing start keeps StartService from entering the loop, so no signal is needed to end the
  // call.
  service.startResult = Common::Error(0x77, ERROR_LOCATION);
  int marker = 0;
  const Common::Error result = service.StartService(5, &marker);
  EXPECT_EQ(result.GetCode(), 0x77u);
  EXPECT_EQ(service.calls, std::vector<std::string>{"Start 5 data"});
  // The call has already returned, so a datagram would be queued by now; the short wait is only a
  // margin.
  EXPECT_EQ(listener.Receive(200), "") << "a failed start was reported ready";
  EXPECT_EQ(std::getenv("NOTIFY_SOCKET"), nullptr);
  EXPECT_FALSE(MaskHas(SIGTERM));
  EXPECT_FALSE(MaskHas(SIGCHLD));
}

TEST(ConsoleBaseServiceTest, UnusableNotifySocketValuesAreRemovedAndIgnored) {
  // The variable is removed before its value is examined, so it must be gone whatever it held, and
  // the error of Start must come back unchanged.
  for (const char* value : {"/", "@", "x", "relative/path", "/nonexistent/dir/socket"}) {
    setenv("NOTIFY_SOCKET", value, 1);
    TestService service;
    service.startResult = Common::Error(0x77, ERROR_LOCATION);
    EXPECT_EQ(service.StartService(0, nullptr).GetCode(), 0x77u) << value;
    EXPECT_EQ(std::getenv("NOTIFY_SOCKET"), nullptr) << value;
  }
}

TEST(ConsoleBaseServiceTest, TimerReloadAndChildSignals) {
  const int status = RunInChild([] {
    unsetenv("NOTIFY_SOCKET");
    TestService service;
    // Call 1 lets 100 ms run out. Call 2 leaves a blocked SIGHUP pending, which the next wait
    // takes at once. Call 3 does the same with SIGCHLD, after which the loop waits for the rest of
    // its 300 ms. Call 4 asks for the stop.
    service.onTimer = [&service](int call) {
      switch (call) {
        case 1: return 100;  // the timer runs out
        case 2:
          service.RequestReload();  // asks for call 3 at once
          return 60000;
        case 3: kill(getpid(), SIGCHLD); return 300;
        default: service.RequestStop(); return BaseService::kNoTimer;
      }
    };
    const Common::Error result = service.StartService(0, nullptr);
    const std::vector<std::string> expected = {"Start 0 null",  "OnTimer", "OnTimer",      "OnTimer",
                                               "OnChildExited", "OnTimer", "OnStopping 0", "Stop"};
    int failures = 0;
    if (result.IsFailure()) failures |= 1;
    if (service.calls != expected) failures |= 2;
    // Guards the indexing below; any other number of timer calls has already set bit 2 through the
    // comparison of calls.
    if (service.timerTimes.size() == 4) {
      const auto& t = service.timerTimes;
      if (t[1] - t[0] < 100) failures |= 4;    // waited for the timer
      // Half of the requested minute leaves ample room for a slow machine and still shows that the
      // wait was cut short.
      if (t[2] - t[1] > 30000) failures |= 8;  // SIGHUP did not wait out the minute
      if (t[3] - t[2] < 300) failures |= 16;   // SIGCHLD did not cut the wait short
    }
    return failures;
  });
  EXPECT_EQ(status, 0);
}

TEST(ConsoleBaseServiceTest, SigintIsIgnoredWhenDontHandleSigintIsSet) {
  const int status = RunInChild([] {
    setenv("DONT_HANDLE_SIGINT", "1", 1);
    TestService service;
    // Call 1 returns kNoTimer, so its SIGINT is taken by the untimed wait; call 2 returns 50, so
    // its SIGINT meets the timed one. In both cases the loop goes straight to the next OnTimer,
    // and call 3 ends the run.
    service.onTimer = [&service](int call) {
      if (call == 1) {
        kill(getpid(), SIGINT);
      } else if (call == 2) {
        kill(getpid(), SIGINT);  // also during a timed wait
        return 50;
      } else {
        service.RequestStop();
      }
      return BaseService::kNoTimer;
    };
    const Common::Error result = service.StartService(0, nullptr);
    const std::vector<std::string> expected = {"Start 0 null", "OnTimer", "OnTimer", "OnTimer", "OnStopping 0", "Stop"};
    return (result.IsFailure() ? 1 : 0) | (service.calls != expected ? 2 : 0);
  });
  EXPECT_EQ(status, 0);
}

TEST(ConsoleBaseServiceTest, SigintStopsTheService) {
  const int status = RunInChild([] {
    // A value inherited from the environment of the test run would make the loop ignore SIGINT and
    // never end.
    unsetenv("DONT_HANDLE_SIGINT");
    TestService service;
    service.onTimer = [](int) {
      kill(getpid(), SIGINT);
      return BaseService::kNoTimer;
    };
    const Common::Error result = service.StartService(0, nullptr);
    const std::vector<std::string> expected = {"Start 0 null", "OnTimer", "OnStopping 0", "Stop"};
    return (result.IsFailure() ? 1 : 0) | (service.calls != expected ? 2 : 0);
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace BaseSvc
