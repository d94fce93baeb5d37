// BaseSvc::ConsoleBaseService: hosts a service in the main thread of a
// console process. StartService owns the process signals SIGINT, SIGTERM,
// SIGHUP and SIGCHLD: it blocks them, starts the service, sends "READY=1" to a
// systemd-style supervisor named by NOTIFY_SOCKET when the start succeeded
// (a failed start returns its error at once, unreported), then takes the signals
// synchronously (no handler is installed) until SIGINT or SIGTERM stops the
// service. SIGHUP asks for an immediate OnTimer call, SIGCHLD calls
// OnChildExited. With DONT_HANDLE_SIGINT set, SIGINT does not stop the service
// (it traps into an attached debugger instead). Every other thread of the
// process must keep these signals blocked; Common threads do.
#pragma once

#include "common/base_service.h"

namespace BaseSvc {

class ConsoleBaseService : public virtual BaseService {
 public:
  // Runs the loop on the calling thread; returns Start's error when Start
  // fails, else Stop's error, or error 0x2E0834 (with the POSIX reason) when
  // the signal mask or the signal wait fails. Run it once per object.
  Common::Error StartService(int argument, void* data) override;
  // Both only raise a process signal.
  void RequestStop() override;
  void RequestReload() override;

  virtual void OnChildExited() {}

 private:
  Common::Error StopStep();

  bool stop_ = false;
};

}  // namespace BaseSvc
