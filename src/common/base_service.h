// BaseSvc::BaseService: a long-running service, run by a host such as
// BaseSvc::ConsoleBaseService. Start, OnTimer, OnStopping and Stop are called
// on the host's loop thread; RequestStop and RequestReload from any thread.
#pragma once

#include "common/error.h"

namespace BaseSvc {

class BaseService {
 public:
  // OnTimer's answer when no timer call is wanted.
  static constexpr int kNoTimer = 0x7FFFFFFF;

  virtual ~BaseService() = default;

  // Runs the service until it is asked to stop; the empty error is success.
  virtual Common::Error StartService(int argument, void* data) = 0;
  // Asks the running loop to stop the service.
  virtual void RequestStop() = 0;
  // Asks the running loop for an immediate OnTimer call.
  virtual void RequestReload() = 0;

  // Starts the service with StartService's arguments.
  virtual Common::Error Start(int, void*) { return Common::Error(); }
  // Periodic work; returns the milliseconds until the next call, or kNoTimer.
  virtual int OnTimer() { return kNoTimer; }
  virtual Common::Error Stop() { return Common::Error(); }
  // The display name.
  virtual const char* GetServiceName() = 0;
  // Called with 0 right before Stop.
  virtual void OnStopping(int) {}
};

}  // namespace BaseSvc
