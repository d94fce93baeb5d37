// Time-outs: Common::Timeout calls a function once after a delay unless it is
// stopped first. All armed time-outs of the process are held, in deadline
// order, by one shared Common::TimeoutMonitor whose single thread sleeps until
// the earliest deadline and fires what is due, on its own thread or (for an
// asynchronous time-out) on a fresh pool thread. The monitor lives while at
// least one time-out holds it; the last one to go ends its thread.
// Deadlines are 64-bit milliseconds of the monotonic clock.
#pragma once

#include <cstdint>
#include <memory>

namespace Common {

// The work of a time-out; its result is kept, not read.
using TimeoutCallback = int (*)(void* context);

class TimeoutImpl;

class Timeout {
 public:
  // Arms the time-out at once. Throws the pool's error when the monitor thread
  // cannot be started.
  Timeout(TimeoutCallback callback, void* context, unsigned delayMilliseconds, bool asynchronous);
  Timeout(const Timeout&) = delete;
  Timeout& operator=(const Timeout&) = delete;
  // Stops it and waits until a running callback has returned (unless the
  // callback itself destroys its time-out).
  ~Timeout();

  // Stops it if it has not fired; harmless otherwise. A synchronous callback
  // that is running finishes first.
  void Stop();

 private:
  std::shared_ptr<TimeoutImpl> impl_;
};

class TimeoutMonitor {
 public:
  struct Data;

  explicit TimeoutMonitor(std::shared_ptr<Data> data);
  TimeoutMonitor(const TimeoutMonitor&) = delete;
  TimeoutMonitor& operator=(const TimeoutMonitor&) = delete;
  // The last user-side owner stops the monitor thread and waits for it.
  ~TimeoutMonitor();

  // The process's monitor, started when none is alive.
  static std::shared_ptr<TimeoutMonitor> Instance();

  // Inserts an armed time-out in deadline order; a new head wakes the thread.
  void Add(const std::shared_ptr<TimeoutImpl>& timeout);
  // Unlinks a time-out; true when it was in the list.
  bool Remove(const TimeoutImpl* timeout);

 private:
  static std::int32_t Run(void* argument);

  std::shared_ptr<Data> data_;
};

}  // namespace Common
