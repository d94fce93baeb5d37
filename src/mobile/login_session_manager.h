// The HTTP session manager: the one server-wide owner of the login sessions.
// A session is keyed by the id MakeSessionId derives from the user name and
// account type; OpenSession creates it on the first login of that pair and
// hands it out again afterwards, lookups find it by user or credentials.
// A session no lookup has held for the idle time (18000 s) is closed: it
// leaves the table and is shut down (open backups end without commit).
//
// That key never leaves the process as a credential: a cookie opens a
// session only as a login (OpenLogin), a random value of its own that ends
// with logout, after the idle time, or with its session (see LoginTable).
// Ending a login revokes the archive access tokens bound to it and leaves
// the session, its other logins and its open backups alone.
//
// Around the sessions the manager keeps what they share: the statistics of
// all requests, the location facade of the local archive root or the cloud,
// one event loop (archive password and download session timers), the archive
// password manager, the download sessions manager and the key that verifies
// JSON Web Tokens ("jwt-key", else the registry's binary "JwtKey"; none means
// every token is refused). A housekeeping thread closes a statistics period
// every 10 minutes and sweeps idle read archivers every 5 minutes.
//
// Every operation may be called from any thread. Lock order: the manager's
// lock, then a core session's lock, then a login session's locks; a
// session's credentials are set and the session is shut down outside the
// manager's lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "archive/archive_location_factory.h"
#include "archive/scheme_storage.h"
#include "common/free_memory.h"
#include "common/ustring.h"
#include "concurrency/session_manager.h"
#include "http/download_sessions_manager.h"
#include "http/session.h"
#include "mobile/login_session.h"

namespace Http {

struct SessionManagerSettings {
  // Scheme version -> scheme, and the download scheme, for the whole run.
  ArchiveServer::ArchiveSchemeMap schemes;
  std::shared_ptr<const Json::Value> downloadScheme;
  std::shared_ptr<ArchiveServer::ArchiveLocationFactory> locationFactory;
  // The "jwt-key" option, used as its bytes; empty: the registry's key.
  std::string jwtKey;
  // The root of the local archives ("local-path"); empty: the cloud storage.
  Common::UString localPath;
  // Makes the server-wide download sessions manager on the manager's loop.
  ArchiveServer::DownloadSessionsManagerFactory downloadSessions;
  // Makes a session's cloud access-data provider.
  AccessDataProviderFactory accessData;
  // The server speaks HTTPS (UsesSecureCookies).
  bool secureCookies = false;
};

// What tests may change; production uses the defaults.
struct SessionManagerTuning {
  std::function<std::shared_ptr<SessionImpl>(const SessionParameters&)> createSession = CreateSessionImpl;
  int idleSeconds = 18000;
  // Logins one session keeps; a newer one ends the least recently used.
  std::size_t loginsPerSession = 1024;
  // The core sessions' clock (seconds); null: the monotonic clock.
  Core::SessionsImpl::SessionManager::Clock idleClock;
  unsigned tickMs = 1000;
  std::int64_t statisticsPeriodMs = 600000;
  std::int64_t sweepPeriodMs = 300000;
  // Run after each sweep: what the load since the last one freed goes back
  // to the system (the C library keeps it otherwise).
  std::function<void()> releaseFreeMemory = Common::ReleaseFreeHeapMemory;
};

// Throws the error of the step that failed (no thread, no event loop).
std::unique_ptr<SessionManager> CreateSessionManager(SessionManagerSettings settings,
                                                     SessionManagerTuning tuning = SessionManagerTuning());

// The registry's "JwtKey" (binary) under HKEY_LOCAL_MACHINE
// "Software\Veltora\Lumvarin\Settings"; empty when it cannot be read or has
// another type.
std::string ReadRegistryJwtKey();

}  // namespace Http
