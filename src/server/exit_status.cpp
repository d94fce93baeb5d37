/*
 * Turns a run status into a process exit status, writes error lines and changes the calling
 * thread's signal mask. Blocking and unblocking take their set from one helper, so a signal added
 * there is covered by both.
 */
#include "server/exit_status.h"

#include <signal.h>

#include <cstdio>

#include "common/error_format.h"
#include "common/utf8.h"

namespace Http::Server {
namespace {

sigset_t ServiceSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  sigaddset(&signals, SIGCHLD);
  return signals;
}

}  // namespace

int ToExitStatus(std::int32_t status) {
  // The unsigned cast keeps the mask simple for negative values: -1 gives 255, while 256 has low
  // bits 0 and so becomes 1.
  const int low = static_cast<int>(static_cast<std::uint32_t>(status) & 0xFF);
  return status != 0 && low == 0 ? kStatusError : low;
}

void WriteErrorLine(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

void WriteErrorLine(const Common::Error& error) { WriteErrorLine(Common::ConvertToUtf8(Common::FormatError(error))); }

void BlockServiceSignals() {
  const sigset_t signals = ServiceSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

void UnblockServiceSignals() {
  const sigset_t signals = ServiceSignals();
  pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
}

}  // namespace Http::Server
