// The session manager core: generic sessions by GUID. Open and Get hand out a
// counted handle (a proxy; callers of one live session share one proxy). When
// the last handle of a session goes, the session stays for the idle time and
// is removed by the expiry thread when that has passed without a new Open or
// Get. Expire ends a session now or when its last handle goes. The destructor
// closes every session; handles still held then stay usable as closed
// sessions. Idle times are measured on the monotonic clock, in whole seconds.
//
// Traces go at information level with the prefix "SessionManagement: ". The
// manager's lock may be held while a session's own lock is taken, never the
// reverse.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "common/thread.h"
#include "concurrency/session.h"

namespace Core::SessionsImpl {

class SessionManager : public Sessions::SessionManager {
 public:
  // Seconds since an arbitrary fixed start.
  using Clock = std::function<std::int64_t()>;

  // Starts the expiry thread. The idle time is at most 2147483 seconds.
  explicit SessionManager(int idleSeconds, Clock clock = nullptr);
  ~SessionManager() override;

  std::shared_ptr<Sessions::Session> Open(const Common::ErrorLocation& tag, const Common::Guid& id) override;
  std::shared_ptr<Sessions::Session> Get(const Common::ErrorLocation& tag, const Common::Guid& id) override;
  void Expire(const Common::ErrorLocation& tag, const Common::Guid& id) override;

  class ProxySession;
  struct State;

 private:
  static std::int32_t ExpiryThreadMain(void* state);

  // Shared with the proxies, which may outlive the manager.
  std::shared_ptr<State> state_;
  std::unique_ptr<Common::Thread> thread_;
};

}  // namespace Core::SessionsImpl
