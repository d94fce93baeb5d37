/*
 * Drops both calls: no name is kept, and the component's reference ends on return.
 */
#include "mobile/null_component_manager.h"

namespace ArchiveServer {

void NullComponentManager::RegisterComponent(const std::string& /*name*/, std::shared_ptr<void> /*component*/) {}

void NullComponentManager::UnregisterComponent(const std::string& /*name*/) {}

}  // namespace ArchiveServer
