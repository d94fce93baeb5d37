// The server's live connections, so that a stop can abort them and the
// time-out sweep can expire them. Each connection adds itself when it starts
// and removes itself when it is destroyed; the registry links the
// connections themselves, so adding and removing allocate nothing.
// Thread-safe; the connections are spread over independently locked shards,
// so that workers adding and removing connections at the same time rarely
// meet on one lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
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
  // A reference to the connection; null once its last one has dropped (it
  // is being destroyed).
  virtual std::shared_ptr<Connection> Share() noexcept = 0;

 private:
  friend class ConnectionRegistry;
  // Its neighbours in its shard, under the shard's lock.
  Connection* previous_ = nullptr;
  Connection* next_ = nullptr;
};

class ConnectionRegistry {
 public:
  // `connection` must not be registered yet.
  void Add(Connection* connection);
  // `connection` must be registered.
  void Remove(Connection* connection);
  // The live connections. The caller drops the references outside the lock,
  // since dropping the last one removes the connection.
  std::vector<std::shared_ptr<Connection>> Live() const;

 private:
  static constexpr std::size_t kShards = 64;
  // A cache line each, so that workers on different shards do not share one.
  struct alignas(64) Shard {
    mutable Platform::Mutex mutex;
    Connection* first GUARDED_BY(mutex) = nullptr;
  };

  static std::size_t ShardOf(const Connection* connection);

  std::array<Shard, kShards> shards_;
};

}  // namespace HttpEngine
