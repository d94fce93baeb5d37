/*
 * Keeps each armed timer in two maps that must change together: index_ finds a timer's deadline,
 * and events_ groups callbacks by deadline, earliest first. Empty groups are erased at once,
 * because FireNext and NextDeadline take the first group to hold a timer.
 */
#include "concurrency/generic_event_scheduler.h"

#include "common/safe_assert.h"

namespace ArchiveServer {

// The 10 is an initial bucket count for the hash table, not a limit on timers.
GenericEventScheduler::GenericEventScheduler(std::function<TimePoint()> clock) : clock_(std::move(clock)), index_(10) {}

bool GenericEventScheduler::Schedule(const void* timer, TimePoint deadline, Callback call) {
  auto indexed = index_.find(timer);
  if (indexed != index_.end()) {
    // The callback already stored stays in place and the new one is dropped.
    if (indexed->second == deadline) return false;
    auto bucket = events_.find(indexed->second);
    if (bucket != events_.end()) {
      bucket->second.erase(timer);
      if (bucket->second.empty()) events_.erase(bucket);
    }
    indexed->second = deadline;
  } else {
    index_.emplace(timer, deadline);
  }
  events_[deadline][timer] = std::move(call);
  return true;
}

void GenericEventScheduler::Remove(const void* timer) {
  auto indexed = index_.find(timer);
  if (indexed == index_.end()) return;
  auto bucket = events_.find(indexed->second);
  if (bucket == events_.end()) {
    Common::SafeAssertFailed("epos != Events.end()", __FILE__, __LINE__);
  } else {
    bucket->second.erase(timer);
    if (bucket->second.empty()) events_.erase(bucket);
  }
  index_.erase(indexed);
}

bool GenericEventScheduler::FireNext(TimePoint now) {
  if (events_.empty()) return false;
  auto bucket = events_.begin();
  const TimePoint deadline = bucket->first;
  if (deadline > now) return false;
  auto entry = bucket->second.begin();
  const void* timer = entry->first;
  // Copied and unlinked before the call, so the callback may re-arm or remove its own timer.
  // Timers sharing a deadline fire in no fixed order.
  Callback call = entry->second;
  bucket->second.erase(entry);
  if (bucket->second.empty()) events_.erase(bucket);
  index_.erase(timer);
  call(deadline);
  return true;
}

std::optional<GenericEventScheduler::TimePoint> GenericEventScheduler::NextDeadline() const {
  if (events_.empty()) return std::nullopt;
  return events_.begin()->first;
}

void GenericEventScheduler::Clear() {
  events_.clear();
  index_.clear();
}

}  // namespace ArchiveServer
