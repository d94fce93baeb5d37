// The process's sets of password keys, found by the HMAC of id and password.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "platform/kelvet/crypto.h"
#include "platform/kelvet/db.h"
#include "platform/kelvet/kelvet.h"

namespace Kelvet {

namespace {

constexpr size_t kSecret = 32;

struct Registry {
  Platform::Mutex mutex;
  std::string secret GUARDED_BY(mutex);  // made at the first hold
  std::map<std::string, std::weak_ptr<PasswordKeys>> sets GUARDED_BY(mutex);
};

// Never destroyed: a set released while the process exits still finds it.
Registry& TheRegistry() {
  static Registry& registry = *new Registry;
  return registry;
}

std::string TagOf(const std::string& secret, std::string_view passwordId, std::string_view password) {
  std::string message = std::string(passwordId) + '\0' + std::string(password);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  const bool ok = HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
                       reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &length) != nullptr;
  Wipe(message);
  if (!ok) Fail(AR_ERR_IO);
  return std::string(reinterpret_cast<char*>(mac), length);
}

}  // namespace

std::shared_ptr<PasswordKeys> PasswordKeys::Hold(std::string_view passwordId, std::string_view password) {
  Registry& registry = TheRegistry();
  // No set is released while the lock is held: its destructor takes the lock.
  Platform::MutexLock lock(registry.mutex);
  if (registry.secret.empty()) {
    std::string secret(kSecret, '\0');
    RandomFill(secret.data(), kSecret);
    registry.secret = std::move(secret);
  }
  std::string tag = TagOf(registry.secret, passwordId, password);
  std::weak_ptr<PasswordKeys>& slot = registry.sets[tag];
  if (std::shared_ptr<PasswordKeys> held = slot.lock()) return held;
  std::shared_ptr<PasswordKeys> made(new PasswordKeys(std::move(tag)));
  slot = made;
  return made;
}

PasswordKeys::~PasswordKeys() {
  {
    Platform::MutexLock lock(mutex_);
    for (auto& [salt, key] : keys_) Wipe(key);
  }
  Registry& registry = TheRegistry();
  Platform::MutexLock lock(registry.mutex);
  // A holder may have made a new set under the tag since this one's last
  // holder let go: that one stays.
  const auto found = registry.sets.find(tag_);
  if (found != registry.sets.end() && found->second.expired()) registry.sets.erase(found);
}

std::string PasswordKeys::Find(std::string_view salt) const {
  Platform::MutexLock lock(mutex_);
  const auto found = keys_.find(salt);
  return found == keys_.end() ? std::string() : found->second;
}

void PasswordKeys::Keep(std::string_view salt, std::string_view key) {
  Platform::MutexLock lock(mutex_);
  keys_.try_emplace(std::string(salt), key);
}

}  // namespace Kelvet
