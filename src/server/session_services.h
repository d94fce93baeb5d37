// The login layer as both run modes build it: the HTTP session manager over
// the program's schemes and archive location factory, with the online account
// client proving credentials and giving cloud access data.
#pragma once

#include <memory>
#include <string>

#include "archive/archive_location_factory.h"
#include "archive/scheme_storage.h"
#include "common/ustring.h"
#include "http/session.h"
#include "mobile/login_session.h"

namespace Http::Server {

// The online account client's provider of a session's cloud access data.
AccessDataProviderFactory GetProgramAccessDataFactory();

// `localPath` empty: archives live in the cloud storage; `secureCookies`: the
// server speaks HTTPS. Throws what the manager's construction throws.
std::shared_ptr<SessionManager> CreateProgramSessionManager(
    const ArchiveServer::ProgramSchemes& schemes,
    const std::shared_ptr<ArchiveServer::ArchiveLocationFactory>& locations, const std::string& jwtKey,
    const Common::UString& localPath, bool secureCookies);

}  // namespace Http::Server
