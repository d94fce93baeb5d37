#include "platform/http_engine/connection_registry.h"

#include <cstdint>

namespace HttpEngine {

std::size_t ConnectionRegistry::ShardOf(const Connection* connection) {
  // Connections are heap objects well over 64 bytes apart: the bits above
  // the allocation granule spread them evenly.
  return (reinterpret_cast<std::uintptr_t>(connection) >> 6) % kShards;
}

void ConnectionRegistry::Add(Connection* connection, std::weak_ptr<Connection> owner) {
  Shard& shard = shards_[ShardOf(connection)];
  Platform::MutexLock lock(shard.mutex);
  shard.connections.insert_or_assign(connection, std::move(owner));
}

void ConnectionRegistry::Remove(Connection* connection) {
  Shard& shard = shards_[ShardOf(connection)];
  Platform::MutexLock lock(shard.mutex);
  shard.connections.erase(connection);
}

std::vector<std::shared_ptr<Connection>> ConnectionRegistry::Live() const {
  std::vector<std::shared_ptr<Connection>> live;
  for (const Shard& shard : shards_) {
    Platform::MutexLock lock(shard.mutex);
    for (const auto& [raw, weak] : shard.connections) {
      if (auto connection = weak.lock()) live.push_back(std::move(connection));
    }
  }
  return live;
}

}  // namespace HttpEngine
