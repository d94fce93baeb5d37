// The logins of the session manager. A login is what one successful login
// (or the exec-handler mode) hands out as the session cookie: a new GUID text
// of 122 random bits from the kernel, never derived from the user, that opens
// the login session it was issued for until the login ends. Several logins
// may open the same session (one user on several phones); each ends on its
// own. A login also keeps the archive access tokens that were handed out to
// its requests, so that its end revokes them too.
//
// A login ends when it is closed (logout), when it has not been used for the
// idle time, when its session is closed, or when its session already has
// `perSessionLimit` logins and a newer one is filed (the least recently used
// goes). The table keeps the session only weakly: a login whose session
// object has gone opens nothing, also when a new session was made under the
// same key.
//
// Every operation may be called from any thread; the table locks for itself
// and calls nothing outside while it holds its lock. Times are seconds of
// the caller's clock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/guid.h"
#include "common/mutex.h"
#include "common/non_copyable.h"
#include "platform/thread_safety.h"

namespace Http {

class SessionImpl;

class LoginTable : public Common::NonCopyable {
 public:
  // A login that ended: the session it opened and the archive access tokens
  // handed out through it, which the caller revokes.
  struct Ended {
    std::weak_ptr<SessionImpl> session;
    std::vector<std::string> tokens;
  };

  explicit LoginTable(std::size_t perSessionLimit);

  // Files a new login of the session (its internal key and the object) used
  // at `now`, and answers its cookie value. A login that had to go to keep
  // the session within the limit is added to `ended`. Throws when the kernel
  // gives no random bytes.
  std::string Open(const Common::Guid& sessionKey, const std::shared_ptr<SessionImpl>& session, std::int64_t now,
                   std::vector<Ended>& ended) EXCLUDES(mutex_);
  // The session key and object of the login of the cookie value, which is
  // marked used at `now`; false when no login has that value (any text).
  bool Find(const std::string& cookie, std::int64_t now, Common::Guid& sessionKey, std::weak_ptr<SessionImpl>& session)
      EXCLUDES(mutex_);
  // Ends the login; false when no login has that value.
  bool Close(const std::string& cookie, Ended& ended) EXCLUDES(mutex_);
  // Keeps the token with the login; false when no login has that value.
  bool BindToken(const std::string& cookie, const std::string& token) EXCLUDES(mutex_);
  // Ends every login of the session object (which is being closed).
  void Forget(const SessionImpl* session) EXCLUDES(mutex_);
  // Ends the logins not used since before `cutoff`.
  std::vector<Ended> Expire(std::int64_t cutoff) EXCLUDES(mutex_);
  std::size_t GetCount() EXCLUDES(mutex_);

 private:
  using Key = std::array<std::uint8_t, 16>;
  struct Login {
    Common::Guid sessionKey;
    std::weak_ptr<SessionImpl> session;
    const SessionImpl* object = nullptr;
    std::set<std::string> tokens;
    std::int64_t lastUsed = 0;
  };

  // The login of a cookie value (any text); end() when none.
  std::map<Key, Login>::iterator FindLocked(const std::string& cookie) REQUIRES(mutex_);
  // Removes the login (which must exist) and answers what the caller revokes.
  Ended RemoveLocked(std::map<Key, Login>::iterator login) REQUIRES(mutex_);

  const std::size_t perSessionLimit_;
  Common::Mutex mutex_;
  std::map<Key, Login> logins_ GUARDED_BY(mutex_);
  // The logins of each session object.
  std::map<const SessionImpl*, std::set<Key>> bySession_ GUARDED_BY(mutex_);
};

}  // namespace Http
