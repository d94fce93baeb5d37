/*
 * Threads the connections into 64 doubly linked lists, one lock per list. The address alone picks
 * the list, so adding and removing one connection meet on the same lock without a search. A
 * listing locks the shards in turn, so it is no snapshot of a single moment.
 */
#include "platform/http_engine/connection_registry.h"

#include <cstdint>

namespace HttpEngine {

std::size_t ConnectionRegistry::ShardOf(const Connection* connection) {
  // Connections are heap objects well over 64 bytes apart: the bits above
  // the allocation granule spread them evenly.
  return (reinterpret_cast<std::uintptr_t>(connection) >> 6) % kShards;
}

void ConnectionRegistry::Add(Connection* connection) {
  Shard& shard = shards_[ShardOf(connection)];
  Platform::MutexLock lock(shard.mutex);
  connection->previous_ = nullptr;
  connection->next_ = shard.first;
  if (shard.first) shard.first->previous_ = connection;
  shard.first = connection;
}

void ConnectionRegistry::Remove(Connection* connection) {
  Shard& shard = shards_[ShardOf(connection)];
  Platform::MutexLock lock(shard.mutex);
  if (connection->previous_) {
    connection->previous_->next_ = connection->next_;
  } else {
    // Having no predecessor is taken to mean first in the shard, which holds only for a registered
    // connection.
    shard.first = connection->next_;
  }
  if (connection->next_) connection->next_->previous_ = connection->previous_;
  connection->previous_ = connection->next_ = nullptr;
}

std::vector<std::shared_ptr<Connection>> ConnectionRegistry::Live() const {
  std::vector<std::shared_ptr<Connection>> live;
  for (const Shard& shard : shards_) {
    Platform::MutexLock lock(shard.mutex);
    for (Connection* connection = shard.first; connection; connection = connection->next_) {
      // The reference moves into the result because dropping a last one here would re-enter Remove
      // and lock this mutex again.
      if (auto held = connection->Share()) live.push_back(std::move(held));
    }
  }
  return live;
}

}  // namespace HttpEngine
