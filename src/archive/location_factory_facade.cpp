/*
 * Turns a request for an archive location into one call of the factory, filling in what the caller
 * does not choose: the scheme, looked up anew on each call, and the fixed cloud path or the local
 * root.
 */
#include "archive/location_factory_facade.h"

#include <utility>

#include "archive/archive_errors.h"

namespace ArchiveServer {

LocationFactoryFacade::LocationFactoryFacade(std::shared_ptr<ArchiveLocationFactory> factory, ArchiveSchemeMap schemes,
                                             Common::UString localRoot)
    : factory_(std::move(factory)), schemes_(std::move(schemes)), localRoot_(std::move(localRoot)) {}

std::shared_ptr<ArchiveScheme> LocationFactoryFacade::GetScheme() const {
  // A map without version 2 gives null here, and that null goes on to the factory.
  return FindArchiveScheme(schemes_, kLocationSchemeVersion);
}

std::shared_ptr<ArchiveLocation> LocationFactoryFacade::CreateOnlineLocation(
    std::shared_ptr<AccessDataProvider> provider, std::shared_ptr<Tracer> tracer) {
  return factory_->CreateOnlineLocation(kOnlineLocationPath, GetScheme(), std::move(tracer), std::move(provider));
}

std::shared_ptr<ArchiveLocation> LocationFactoryFacade::CreateLocalLocation(const Common::UString& name,
                                                                            std::shared_ptr<Tracer> tracer) {
  // The name comes from a login: it must not lead out of the local root.
  if (!IsSafePathComponent(name)) {
    Common::ThrowError(MakeStatusError(kErrorInvalidData, "Invalid user name.", 0, ERROR_LOCATION));
  }
  // The root is joined as it stands: "/srv/archives" and "alice" give "/srv/archives/alice", an
  // empty root gives "/alice".
  return factory_->CreateLocalLocation(localRoot_ + u"/" + name, GetScheme(), std::move(tracer));
}

}  // namespace ArchiveServer
