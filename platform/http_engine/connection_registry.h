// The server's live connections, so that a stop can abort them and the
// time-out sweep can expire them. Each connection adds itself when it starts
// and removes itself when it is destroyed. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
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
};

class ConnectionRegistry {
 public:
  void Add(Connection* connection, std::weak_ptr<Connection> owner) EXCLUDES(mutex_);
  void Remove(Connection* connection) EXCLUDES(mutex_);
  std::size_t Size() const EXCLUDES(mutex_);
  // The live connections. The caller drops the references outside the lock,
  // since dropping the last one removes the connection.
  std::vector<std::shared_ptr<Connection>> Live() const EXCLUDES(mutex_);

 private:
  mutable Platform::Mutex mutex_;
  std::map<Connection*, std::weak_ptr<Connection>> connections_ GUARDED_BY(mutex_);
};

}  // namespace HttpEngine
