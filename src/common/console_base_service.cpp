#include "common/console_base_service.h"
#include "common/date_time.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/safe_assert.h"
#include "common/safe_close.h"

namespace BaseSvc {
namespace {

constexpr std::uint32_t kErrorServiceSignals = 0x2E0834;

Common::Error SignalError(int errorNumber, Common::ErrorLocation location) {
  Common::Error error(kErrorServiceSignals, location);
  error.AddPosixError(errorNumber);
  return error;
}

// True when SIGINT is to be left to a debugger instead of stopping.
bool KeepRunningOnInterrupt() {
  if (!std::getenv("DONT_HANDLE_SIGINT")) return false;
  if (Common::IsDebuggerAttached()) raise(SIGTRAP);
  return true;
}

// Removes NOTIFY_SOCKET (so that no child reports for this process) and, when
// the service is `ready`, sends the datagram "READY=1" to it (a '/' path or an
// '@' abstract name). Failures are ignored.
void NotifySupervisor(bool ready) {
  const char* variable = std::getenv("NOTIFY_SOCKET");
  if (!variable) return;
  const std::string value = variable;
  unsetenv("NOTIFY_SOCKET");
  if (!ready || value.size() < 2 || (value[0] != '/' && value[0] != '@')) return;
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::size_t length = std::min(value.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, value.data(), length);
  if (address.sun_path[0] == '@') address.sun_path[0] = 0;  // abstract name space
  static const char kReady[] = "READY=1";
  sendto(fd, kReady, sizeof kReady - 1, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address),
         static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length));
  SafeClose(fd);
}

}  // namespace

Common::Error ConsoleBaseService::StopStep() {
  OnStopping(0);
  Common::Error result = Stop();
  stop_ = true;
  return result;
}

Common::Error ConsoleBaseService::StartService(int argument, void* data) {
  sigset_t signals, old;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  sigaddset(&signals, SIGCHLD);
  if (const int failure = pthread_sigmask(SIG_BLOCK, &signals, &old)) {
    return SignalError(failure, ERROR_LOCATION_AT("StartService", 171));
  }

  Common::Error result = Start(argument, data);
  // Only a service that has started is reported ready.
  NotifySupervisor(result.IsSuccess());
  stop_ = result.IsFailure();

  // Milliseconds until the next OnTimer call; 0: call it now.
  std::uint32_t wait = 0;
  while (!stop_) {
    if (wait == 0) wait = static_cast<std::uint32_t>(OnTimer());
    const std::uint64_t noted = Common::GetMonotonicTimeMs();
    int signal = -1;
    int failure = 0;
    if (wait == static_cast<std::uint32_t>(kNoTimer)) {
      failure = sigwait(&signals, &signal);
      if (failure) signal = -1;
    } else {
      const timespec timeout{static_cast<time_t>(wait / 1000), static_cast<long>(wait % 1000) * 1000000};
      signal = sigtimedwait(&signals, nullptr, &timeout);
      if (signal < 0) failure = errno;
    }

    if (signal < 0) {
      if (failure == EAGAIN) {  // the timer is due
        wait = 0;
        continue;
      }
      if (failure != EINTR) {
        result = SignalError(failure, ERROR_LOCATION_AT("StartService", 214));
        IgnoreError(StopStep());  // the failed wait is the result
        break;
      }
    } else if (signal == SIGHUP) {
      wait = 0;
      continue;
    } else if (signal == SIGINT && KeepRunningOnInterrupt()) {
      wait = 0;
      continue;
    } else if (signal == SIGINT || signal == SIGTERM) {
      result = StopStep();
      break;
    } else if (signal == SIGCHLD) {
      OnChildExited();
    }

    // The time already waited counts against the timer; "no timer" stays so.
    if (wait != static_cast<std::uint32_t>(kNoTimer)) {
      const std::uint64_t elapsed = Common::GetMonotonicTimeMs() - noted;
      wait = wait > elapsed ? static_cast<std::uint32_t>(wait - elapsed) : 0;
    }
  }

  if (const int failure = pthread_sigmask(SIG_SETMASK, &old, nullptr)) {
    if (result.IsSuccess()) result = SignalError(failure, ERROR_LOCATION_AT("StartService", 231));
  }
  return result;
}

void ConsoleBaseService::RequestStop() { kill(getpid(), SIGTERM); }

void ConsoleBaseService::RequestReload() { kill(getpid(), SIGHUP); }

}  // namespace BaseSvc
