/*
 * Checks the pure status and worker-count rules with tables of values, and the console service
 * with a recording instance in place of the real server. The service test binds a datagram socket
 * as a supervisor would, so that a wrongly sent ready notice would show up there.
 */
#include "server/server_mode.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "common/safe_close.h"
#include "server/console_service.h"
#include "server/exit_status.h"

namespace Http::Server {
namespace {

// The values around a multiple of 8 show that the division rounds down: 23 still gives 2 workers,
// 24 gives 3.
TEST(ServerModeTest, EngineWorkersAreOnePerEightProcessorsAtLeastTwo) {
  const std::pair<long, int> cases[] = {{1, 2}, {8, 2}, {16, 2}, {23, 2}, {24, 3}, {32, 4}, {128, 16}};
  for (const auto& [processors, workers] : cases) EXPECT_EQ(GetEngineWorkerCount(processors), workers) << processors;
}

// 0x2A20002 keeps its low byte, 2. 0x2A20000 and 0x100 have a low byte of 0 and would look like
// success, so they become 1; -1 becomes 255.
TEST(ServerModeTest, ExitStatusKeepsTheLowByteButNeverTurnsAFailureIntoSuccess) {
  const std::pair<std::int32_t, int> cases[] = {{0, 0},         {125, 125},     {-1, 255},  {1, 1},
                                                {0x2A20002, 2}, {0x2A20000, 1}, {0x100, 1}, {0x4000F, 15}};
  for (const auto& [status, exit] : cases) EXPECT_EQ(ToExitStatus(status), exit) << status;
}

TEST(ServerModeTest, VersionText) { EXPECT_EQ(GetServerVersion().GetText(), "1.0.0.122"); }

// Records the calls the console service makes.
class RecordingInstance final : public ServiceInstance {
 public:
  // Keeps a reference to the caller's list, so the list must outlive the service that owns this
  // instance.
  explicit RecordingInstance(std::vector<std::string>& calls, Common::Error startResult)
      : calls_(calls), startResult_(startResult) {}
  Common::Error Start() override {
    calls_.push_back("Start");
    return startResult_;
  }
  Common::Error Stop() override {
    calls_.push_back("Stop");
    return Common::Error();
  }

 private:
  std::vector<std::string>& calls_;
  Common::Error startResult_;
};

TEST(ConsoleServiceTest, FailedStartStopsOnceMoreAndIsNotReportedReady) {
  // A supervisor's socket that must stay silent.
  const std::string name = "@console_service_test_" + std::to_string(getpid());
  // A datagram socket receives without listen or accept, so one poll is enough to see a notice.
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, name.data(), name.size());
  // A leading zero byte puts the name in Linux's abstract namespace, which leaves no file to
  // remove. In NOTIFY_SOCKET the "@" stands for that byte.
  address.sun_path[0] = 0;
  // The length ends with the name. In an abstract address every counted byte belongs to the name,
  // so passing the full structure size would bind a different one.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address),
                 static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size())),
            0);
  // Set before the service is created, so it is in place whenever the service reads it.
  setenv("NOTIFY_SOCKET", name.c_str(), 1);

  std::vector<std::string> calls;
  auto service = CreateServiceInstance(
      std::make_unique<RecordingInstance>(calls, Common::Error(0x2A20002, ERROR_LOCATION)), false);
  // Start's own error comes back, although the Stop that follows it succeeds.
  EXPECT_EQ(service->Start().GetCode(), 0x2A20002u);
  EXPECT_EQ(calls, (std::vector<std::string>{"Start", "Stop"}));

  // A result of 0 means that 200 ms passed without a datagram.
  pollfd p{fd, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 200), 0) << "a failed start was reported ready";
  // The environment belongs to the whole process, so the variable must not stay set for later
  // tests.
  unsetenv("NOTIFY_SOCKET");
  SafeClose(fd);
}

}  // namespace
}  // namespace Http::Server
