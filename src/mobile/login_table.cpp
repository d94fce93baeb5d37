/*
 * Keeps the logins in two maps under one mutex: by the bytes of the parsed cookie GUID, and by
 * session object as a set of those keys. Open adds to both maps, while RemoveLocked and Forget
 * take from both, so the two stay in step. Find, Close and BindToken turn the cookie text into a
 * map position through FindLocked. Logins ended by Open, Close or Expire come back as Ended
 * values, so the caller can act on their tokens after the lock is released.
 */
#include "mobile/login_table.h"

#include <algorithm>
#include <utility>

#include "http/request_utils.h"

namespace Http {

LoginTable::LoginTable(std::size_t perSessionLimit) : perSessionLimit_(std::max<std::size_t>(perSessionLimit, 1)) {}

std::string LoginTable::Open(const Common::Guid& sessionKey, const std::shared_ptr<SessionImpl>& session,
                             std::int64_t now, std::vector<Ended>& ended) {
  const auto olderUse = [this](const Key& a, const Key& b)
                            REQUIRES(mutex_) { return logins_.at(a).lastUsed < logins_.at(b).lastUsed; };
  Common::MutexLock lock(mutex_);
  // Looked up again in each round, because RemoveLocked erases the session's entry together with
  // its last key, which would leave the iterator dangling. With a limit of 1 the second lookup
  // gives end() and the loop stops.
  for (auto own = bySession_.find(session.get()); own != bySession_.end() && own->second.size() >= perSessionLimit_;
       own = bySession_.find(session.get())) {
    const Key oldest = *std::min_element(own->second.begin(), own->second.end(), olderUse);
    ended.push_back(RemoveLocked(logins_.find(oldest)));
  }
  std::string cookie;
  Common::Guid parsed;
  // Repeated until the key is unused, so that the insertion below makes a new login and cannot
  // overwrite a live one.
  do {
    cookie = GenerateGuidString();
  } while (!Common::StringToGuid(parsed, cookie.c_str()) || logins_.count(parsed.bytes) != 0);
  Login& login = logins_[parsed.bytes];
  login.sessionKey = sessionKey;
  login.session = session;
  // The address stays usable as the key of bySession_ after the weak pointer has expired; it is
  // compared, not dereferenced.
  login.object = session.get();
  login.lastUsed = now;
  bySession_[session.get()].insert(parsed.bytes);
  return cookie;
}

bool LoginTable::Find(const std::string& cookie, std::int64_t now, Common::Guid& sessionKey,
                      std::weak_ptr<SessionImpl>& session) {
  Common::MutexLock lock(mutex_);
  const auto found = FindLocked(cookie);
  if (found == logins_.end()) return false;
  // Callers may arrive with their times out of order: a login used at 300 and then found at 299
  // stays at 300.
  found->second.lastUsed = std::max(found->second.lastUsed, now);
  sessionKey = found->second.sessionKey;
  session = found->second.session;
  return true;
}

bool LoginTable::Close(const std::string& cookie, Ended& ended) {
  Common::MutexLock lock(mutex_);
  const auto found = FindLocked(cookie);
  if (found == logins_.end()) return false;
  ended = RemoveLocked(found);
  return true;
}

bool LoginTable::BindToken(const std::string& cookie, const std::string& token) {
  Common::MutexLock lock(mutex_);
  const auto found = FindLocked(cookie);
  if (found == logins_.end()) return false;
  found->second.tokens.insert(token);
  return true;
}

void LoginTable::Forget(const SessionImpl* session) {
  Common::MutexLock lock(mutex_);
  const auto own = bySession_.find(session);
  if (own == bySession_.end()) return;
  for (const Key& key : own->second) logins_.erase(key);
  bySession_.erase(own);
}

std::vector<LoginTable::Ended> LoginTable::Expire(std::int64_t cutoff) {
  std::vector<Ended> ended;
  Common::MutexLock lock(mutex_);
  for (auto login = logins_.begin(); login != logins_.end();) {
    const auto next = std::next(login);
    // Strictly less: a login last used exactly at the cutoff stays.
    if (login->second.lastUsed < cutoff) ended.push_back(RemoveLocked(login));
    login = next;
  }
  return ended;
}

std::size_t LoginTable::GetCount() {
  Common::MutexLock lock(mutex_);
  return logins_.size();
}

std::map<LoginTable::Key, LoginTable::Login>::iterator LoginTable::FindLocked(const std::string& cookie) {
  Common::Guid parsed;
  if (!Common::StringToGuid(parsed, cookie.c_str())) return logins_.end();
  return logins_.find(parsed.bytes);
}

// Copies the session and tokens out first, and erases from logins_ last, because the key is still
// read from the login for the session's set.
LoginTable::Ended LoginTable::RemoveLocked(std::map<Key, Login>::iterator login) {
  Ended ended{login->second.session,
              std::vector<std::string>(login->second.tokens.begin(), login->second.tokens.end())};
  const auto own = bySession_.find(login->second.object);
  if (own != bySession_.end()) {
    own->second.erase(login->first);
    if (own->second.empty()) bySession_.erase(own);
  }
  logins_.erase(login);
  return ended;
}

}  // namespace Http
