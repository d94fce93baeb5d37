/*
 * Keeps each worker's idle connections in joining order, so the longest idle is at the front as
 * long as the times passed in do not go back. Whenever the front changes, its time is published
 * for other threads to compare.
 */
#include "platform/http_engine/idle_connections.h"

namespace HttpEngine {

void IdleQueue::Join(IdleConnection& connection, std::int64_t now) {
  if (connection.queued_) return;
  connection.queued_ = true;
  connection.since_ = now;
  connection.previous_ = last_;
  connection.next_ = nullptr;
  if (last_) {
    last_->next_ = &connection;
  } else {
    first_ = &connection;
  }
  last_ = &connection;
  if (first_ == &connection) Publish();
}

void IdleQueue::Leave(IdleConnection& connection) {
  if (!connection.queued_) return;
  // Noted before unlinking, which moves first_.
  const bool wasFirst = first_ == &connection;
  if (connection.previous_) {
    connection.previous_->next_ = connection.next_;
  } else {
    first_ = connection.next_;
  }
  if (connection.next_) {
    connection.next_->previous_ = connection.previous_;
  } else {
    last_ = connection.previous_;
  }
  connection.previous_ = connection.next_ = nullptr;
  connection.queued_ = false;
  if (wasFirst) Publish();
}

bool IdleQueue::CloseLongestIdle() {
  IdleConnection* oldest = first_;
  if (!oldest) return false;
  // Leaving first means a further Leave during the close does nothing.
  Leave(*oldest);
  oldest->CloseIdle();
  return true;
}

std::optional<std::size_t> IdleQueues::LongestIdleWorker() const {
  std::optional<std::size_t> longest;
  std::int64_t earliest = IdleQueue::kNone;
  for (std::size_t i = 0; i < workers_; ++i) {
    const std::int64_t since = queues_[i].OldestSince();
    // An empty queue reports the largest value and is never chosen; a tie keeps the lower index.
    // Times 500, none and 300 give worker 2.
    if (since < earliest) {
      earliest = since;
      longest = i;
    }
  }
  return longest;
}

}  // namespace HttpEngine
