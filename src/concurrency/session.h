// Generic sessions: a GUID plus a store of named objects, handed out by a
// session manager as counted handles. Every Open, Get and Expire passes the
// caller's source location as its tag.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/dynamic_caster.h"
#include "common/error.h"
#include "common/guid.h"
#include "common/non_copyable.h"

namespace Core::Sessions {

// An object kept in a session. The session closes it once, when its last
// reference goes after it was removed, the session closed, or it was refused.
class SessionObject : public Common::NonCopyable, public Common::DynamicCasterImpl {
 public:
  virtual ~SessionObject() = default;
  virtual void Close() = 0;
};

class Session : public Common::NonCopyable {
 public:
  virtual ~Session() = default;
  virtual Common::Guid GetId() = 0;
  // Empty when the name is not stored or the session is closed.
  virtual std::shared_ptr<SessionObject> GetObject(const std::string& name) = 0;
  // Takes the object in every case; errors are returned, never thrown.
  virtual Common::Error PutObject(const std::string& name, std::unique_ptr<SessionObject> object) = 0;
  virtual Common::Error DeleteObject(const std::string& name) = 0;
  // The manager's notice that the session's last handle was released.
  virtual void OnReleased() = 0;
};

class SessionManager : public Common::NonCopyable {
 public:
  virtual ~SessionManager() = default;
  // The session's handle, creating the session when it does not exist; empty
  // during shut-down.
  virtual std::shared_ptr<Session> Open(const Common::ErrorLocation& tag, const Common::Guid& id) = 0;
  // The session's handle; empty when it does not exist or during shut-down.
  virtual std::shared_ptr<Session> Get(const Common::ErrorLocation& tag, const Common::Guid& id) = 0;
  // Ends the session now, or when its last handle goes.
  virtual void Expire(const Common::ErrorLocation& tag, const Common::Guid& id) = 0;
};

}  // namespace Core::Sessions

namespace Core::SessionsImpl {

// A session as the manager keeps it.
class ManagedSession : public Sessions::Session {
 public:
  virtual std::uint64_t GetTag() = 0;
  // Closes the session and releases its objects; a second call does nothing.
  virtual void Close() = 0;
};

}  // namespace Core::SessionsImpl
