#include "platform/http_engine/connection_registry.h"

namespace HttpEngine {

void ConnectionRegistry::Add(Connection* connection, std::weak_ptr<Connection> owner) {
  Platform::MutexLock lock(mutex_);
  connections_[connection] = std::move(owner);
}

void ConnectionRegistry::Remove(Connection* connection) {
  Platform::MutexLock lock(mutex_);
  connections_.erase(connection);
}

std::size_t ConnectionRegistry::Size() const {
  Platform::MutexLock lock(mutex_);
  return connections_.size();
}

std::vector<std::shared_ptr<Connection>> ConnectionRegistry::Live() const {
  std::vector<std::shared_ptr<Connection>> live;
  Platform::MutexLock lock(mutex_);
  live.reserve(connections_.size());
  for (const auto& [raw, weak] : connections_) {
    if (auto connection = weak.lock()) live.push_back(std::move(connection));
  }
  return live;
}

}  // namespace HttpEngine
