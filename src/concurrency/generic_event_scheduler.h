// One-shot timers on a single thread. GenericEventScheduler keeps the armed
// timers by deadline; BasicTimer arms (Start) and re-arms itself for now +
// duration and calls its callback with the scheduled deadline when it fires.
// Single-threaded: the scheduler and its timers are used on the event loop's
// thread only, and a timer must not outlive its scheduler.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <unordered_map>

#include "common/non_copyable.h"

namespace ArchiveServer {

class GenericEventScheduler {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::nanoseconds;
  using Callback = std::function<void(TimePoint)>;

  explicit GenericEventScheduler(std::function<TimePoint()> clock);
  GenericEventScheduler(const GenericEventScheduler&) = delete;
  GenericEventScheduler& operator=(const GenericEventScheduler&) = delete;

  TimePoint Now() const { return clock_(); }

  // Arms `timer` for `deadline` with `call`; an armed timer moves to the new
  // deadline. Returns false when it was armed for that deadline already.
  bool Schedule(const void* timer, TimePoint deadline, Callback call);
  // Disarms `timer` if it is armed.
  void Remove(const void* timer);

  // Runs the callback of one timer whose deadline is not later than `now`
  // (earliest first); false when none is due.
  bool FireNext(TimePoint now);
  // The earliest deadline, if a timer is armed.
  std::optional<TimePoint> NextDeadline() const;
  // Drops every armed timer without firing it.
  void Clear();

 private:
  std::function<TimePoint()> clock_;
  std::unordered_map<const void*, TimePoint> index_;
  std::map<TimePoint, std::unordered_map<const void*, Callback>> events_;
};

template <typename TimePoint = GenericEventScheduler::TimePoint, typename Duration = GenericEventScheduler::Duration>
class BasicTimer : public Common::NonCopyable {
 public:
  BasicTimer(GenericEventScheduler& scheduler, std::function<void(TimePoint)> callback, Duration duration)
      : scheduler_(scheduler), callback_(std::move(callback)), duration_(duration) {}
  virtual ~BasicTimer() {
    scheduler_.Remove(this);
    armed_ = false;
  }

  // Arms or re-arms the timer for now + duration. The scheduler fires its own
  // copy of the callback, so the callback may destroy the timer.
  void Start() {
    scheduler_.Schedule(this, scheduler_.Now() + duration_, [this, callback = callback_](TimePoint deadline) {
      armed_ = false;
      callback(deadline);
    });
    armed_ = true;
  }
  bool IsArmed() const { return armed_; }

 private:
  GenericEventScheduler& scheduler_;
  std::function<void(TimePoint)> callback_;
  Duration duration_;
  bool armed_ = false;
};

using Timer = BasicTimer<>;

}  // namespace ArchiveServer
