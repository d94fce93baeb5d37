#include "server/session_services.h"

#include "mobile/session_manager.h"
#include "online/access_data_provider_impl.h"
#include "server/empty_download_sessions_manager.h"

namespace Http::Server {

AccessDataProviderFactory GetProgramAccessDataFactory() {
  return [](std::weak_ptr<ArchiveServer::CredentialsProvider> credentials, std::int32_t accountType) {
    return ArchiveServer::CreateAccessDataProvider(std::move(credentials), accountType);
  };
}

std::shared_ptr<SessionManager> CreateProgramSessionManager(
    const ArchiveServer::ProgramSchemes& schemes,
    const std::shared_ptr<ArchiveServer::ArchiveLocationFactory>& locations, const std::string& jwtKey,
    const Common::UString& localPath) {
  SessionManagerSettings settings;
  settings.schemes = schemes.archiveSchemes;
  settings.downloadScheme = schemes.downloadScheme;
  settings.locationFactory = locations;
  settings.jwtKey = jwtKey;
  settings.localPath = localPath;
  settings.downloadSessions = &CreateEmptyDownloadSessionsManager;
  settings.accessData = GetProgramAccessDataFactory();
  return CreateSessionManager(std::move(settings));
}

}  // namespace Http::Server
