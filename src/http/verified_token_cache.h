// Bearer tokens that verified, remembered so that a client that sends the
// same token with every request has it checked from scratch only once.
//
// An entry is found only by the token's full text and only with the very key
// it verified with (the entry holds that key, so another key, even one of
// the same bytes, finds nothing). It is found until the token's "exp" or for
// at most kLifetime after it was remembered, whichever comes first, and
// never before its "nbf"; after that the token is verified again and refused
// or accepted as if it had never been seen. Only tokens that verified are
// remembered, so a refused token is never accepted from here. At most
// `capacity` entries are kept (the oldest goes first) and tokens longer than
// kMaxTokenBytes are not kept, so distinct tokens cannot grow memory without
// bound. Safe for concurrent calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>

#include "common/date_time.h"
#include "net/jwt.h"
#include "platform/thread_safety.h"

namespace Http {

class VerifiedTokenCache {
 public:
  // The current UTC time.
  using Clock = std::function<Common::DateTime()>;

  static constexpr std::int64_t kLifetime = 5 * 60 * 1000;  // milliseconds
  static constexpr std::size_t kMaxTokenBytes = 4096;
  static constexpr std::size_t kDefaultCapacity = 1024;

  explicit VerifiedTokenCache(std::size_t capacity = kDefaultCapacity, Clock clock = &Common::DateTime::NowUtc);
  VerifiedTokenCache(const VerifiedTokenCache&) = delete;
  VerifiedTokenCache& operator=(const VerifiedTokenCache&) = delete;

  // A copy of the claims `token` verified with under `key`, when that is
  // remembered and still valid now; null otherwise.
  [[nodiscard]] std::unique_ptr<Network::JWT::Token> Find(const std::string& token, const Network::JWT::Key& key);

  // Remembers that `token` verified with `key` and gave `claims`, which must
  // name an expiry time (a token without one is never remembered).
  void Remember(const std::string& token, const Network::JWT::Key& key, const Network::JWT::Token& claims);

  [[nodiscard]] std::size_t Size() const;

 private:
  using Order = std::list<const std::string*>;  // oldest first; points at the keys of entries_
  struct Entry {
    Network::JWT::Key key;
    std::shared_ptr<const Network::JWT::Token> claims;
    Common::DateTime until{Common::DateTime::kUtc};
    Order::iterator age;
  };
  using Entries = std::unordered_map<std::string, Entry>;

  void Erase(Entries::iterator entry) REQUIRES(mutex_);

  const std::size_t capacity_;
  const Clock clock_;
  mutable Platform::Mutex mutex_;
  Entries entries_ GUARDED_BY(mutex_);
  Order order_ GUARDED_BY(mutex_);
};

}  // namespace Http
