// SimpleSession: the only managed session kind: a GUID, a tag and a store of
// named objects guarded by the session's own lock. Stored objects are closed
// outside that lock, so an object's Close may call back into the session.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "common/mutex.h"
#include "concurrency/session.h"

namespace Core::SessionsImpl {

inline constexpr std::uint32_t kErrorSessionNullObject = 0x0158000A;
inline constexpr std::uint32_t kErrorSessionClosed = 0x0158000B;
inline constexpr std::uint32_t kErrorSessionObjectExists = 0x0158000C;
inline constexpr std::uint32_t kErrorSessionObjectMissing = 0x0158000D;

class SimpleSession : public ManagedSession {
 public:
  SimpleSession(std::uint64_t tag, const Common::Guid& id) : tag_(tag), id_(id) {}
  ~SimpleSession() override;

  Common::Guid GetId() override { return id_; }
  std::shared_ptr<Sessions::SessionObject> GetObject(const std::string& name) override;
  Common::Error PutObject(const std::string& name, std::unique_ptr<Sessions::SessionObject> object) override;
  Common::Error DeleteObject(const std::string& name) override;
  void OnReleased() override {}
  std::uint64_t GetTag() override { return tag_; }
  void Close() override;

 private:
  using Objects = std::map<std::string, std::shared_ptr<Sessions::SessionObject>>;

  Common::Mutex mutex_;
  const std::uint64_t tag_;
  const Common::Guid id_;
  bool closed_ GUARDED_BY(mutex_) = false;
  Objects objects_ GUARDED_BY(mutex_);
};

}  // namespace Core::SessionsImpl
