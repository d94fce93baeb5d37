/*
 * Builds the session manager by copying the program's schemes, location factory and options into
 * one settings object, and adds the two factories for download sessions and cloud access data.
 */
#include "server/session_services.h"

#include "download/download_sessions_manager_impl.h"
#include "mobile/login_session_manager.h"
#include "online/access_data_provider_impl.h"

namespace Http::Server {

AccessDataProviderFactory GetProgramAccessDataFactory() {
  // The weak pointer keeps this factory from extending the credentials provider's life. The lambda
  // captures nothing, so the factories from separate calls behave alike.
  return [](std::weak_ptr<ArchiveServer::CredentialsProvider> credentials, std::int32_t accountType) {
    return ArchiveServer::CreateAccessDataProvider(std::move(credentials), accountType);
  };
}

std::shared_ptr<SessionManager> CreateProgramSessionManager(
    const ArchiveServer::ProgramSchemes& schemes,
    const std::shared_ptr<ArchiveServer::ArchiveLocationFactory>& locations, const std::string& jwtKey,
    const Common::UString& localPath, bool secureCookies) {
  SessionManagerSettings settings;
  settings.schemes = schemes.archiveSchemes;
  settings.downloadScheme = schemes.downloadScheme;
  settings.locationFactory = locations;
  settings.jwtKey = jwtKey;
  settings.localPath = localPath;
  // Passed as a function, so the manager can create download sessions managers itself.
  settings.downloadSessions = &ArchiveServer::CreateDownloadSessionsManager;
  settings.accessData = GetProgramAccessDataFactory();
  settings.secureCookies = secureCookies;
  return CreateSessionManager(std::move(settings));
}

}  // namespace Http::Server
