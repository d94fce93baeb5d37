#include "server/online_settings.h"

#include <memory>

#include "online/http_connection.h"
#include "vfs/vfs_provider_manager.h"

namespace Http::Server {

void SetUpOnlineSettings() {
  // Proxy values stored with the account-service configuration are not used:
  // account-service connections go without a proxy.
  Backup::Online::RegisterAccountServiceFactories();
  const std::shared_ptr<FileManagement::VfsProvidersRepo> providers = FileManagement::CreateVfsProvidersRepo();
  FileManagement::AddOSFilesProvider(*providers);
  FileManagement::SetProvider(*providers);
}

}  // namespace Http::Server
