/*
 * Keeps verified claims in a map by token text, beside a list of the same tokens from oldest to
 * newest. Each entry stores its own place in the list, so Erase can drop it from both without a
 * search. One mutex guards the two, which must change together.
 */
#include "http/verified_token_cache.h"

#include <utility>

namespace Http {

VerifiedTokenCache::VerifiedTokenCache(std::size_t capacity, Clock clock)
    : capacity_(capacity), clock_(std::move(clock)) {}

std::unique_ptr<Network::JWT::Token> VerifiedTokenCache::Find(const std::string& token, const Network::JWT::Key& key) {
  if (!key) return nullptr;
  // Read before the lock is taken, so several threads may call the clock at once.
  const Common::DateTime now = clock_();
  std::shared_ptr<const Network::JWT::Token> claims;
  {
    Platform::MutexLock lock(mutex_);
    const auto found = entries_.find(token);
    if (found == entries_.end() || found->second.key != key) return nullptr;
    // The same comparisons as the decoder's time checks (no leeway), so that
    // a token is found exactly while verifying it again would pass.
    const Network::JWT::Token& held = *found->second.claims;
    // Both bounds are inclusive: an entry with until at 100000 ms is found at 100000 and erased at
    // 100001.
    if (!now.IsValid() || found->second.until < now || (held.nbf.IsValid() && held.nbf > now)) {
      Erase(found);
      return nullptr;
    }
    claims = found->second.claims;
  }
  // Copied outside the lock: the entry's claims never change.
  return std::make_unique<Network::JWT::Token>(*claims);
}

void VerifiedTokenCache::Remember(const std::string& token, const Network::JWT::Key& key,
                                  const Network::JWT::Token& claims) {
  if (!key || capacity_ == 0 || token.size() > kMaxTokenBytes || !claims.exp.IsValid()) return;
  const Common::DateTime now = clock_();
  if (!now.IsValid()) return;
  const Common::DateTime latest = now + kLifetime;
  Entry entry{key, std::make_shared<const Network::JWT::Token>(claims), claims.exp < latest ? claims.exp : latest,
              Order::iterator()};

  Platform::MutexLock lock(mutex_);
  // An existing entry must go first, since emplace would leave it unchanged; the token then
  // rejoins as the newest.
  if (const auto found = entries_.find(token); found != entries_.end()) Erase(found);
  while (entries_.size() >= capacity_) Erase(entries_.find(*order_.front()));
  const Entries::iterator inserted = entries_.emplace(token, std::move(entry)).first;
  // The list points at the map's own key, whose address stays the same through a rehash.
  inserted->second.age = order_.insert(order_.end(), &inserted->first);
}

std::size_t VerifiedTokenCache::Size() const {
  Platform::MutexLock lock(mutex_);
  return entries_.size();
}

void VerifiedTokenCache::Erase(Entries::iterator entry) {
  // The list goes first, because erasing the map entry destroys the stored position.
  order_.erase(entry->second.age);
  entries_.erase(entry);
}

}  // namespace Http
