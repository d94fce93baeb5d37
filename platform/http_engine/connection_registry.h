// The server's live connections, so that a stop can abort them and the
// time-out sweep can expire them. Each connection adds itself when it starts
// and removes itself when it is destroyed. Thread-safe; the connections are
// spread over independently locked shards, so that workers adding and
// removing connections at the same time rarely meet on one lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "platform/thread_safety.h"

namespace HttpEngine {

// What the server needs of a connection.
class Connection {
 public:
  virtual ~Connection() = default;
  // Closes the connection at once (on its own thread, later).
  virtual void Abort() = 0;
  // Aborts the connection when its deadline (steady milliseconds) has passed.
  virtual void Expire(std::int64_t now) = 0;
};

class ConnectionRegistry {
 public:
  void Add(Connection* connection, std::weak_ptr<Connection> owner);
  void Remove(Connection* connection);
  // The live connections. The caller drops the references outside the lock,
  // since dropping the last one removes the connection.
  std::vector<std::shared_ptr<Connection>> Live() const;

 private:
  static constexpr std::size_t kShards = 64;
  struct Shard {
    mutable Platform::Mutex mutex;
    std::unordered_map<Connection*, std::weak_ptr<Connection>> connections GUARDED_BY(mutex);
  };

  static std::size_t ShardOf(const Connection* connection);

  std::array<Shard, kShards> shards_;
};

}  // namespace HttpEngine
