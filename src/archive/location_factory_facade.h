// What a login session asks for its archive location: a folder below the
// local archive root named after the login, or the cloud storage of the
// account. Both are made by the location factory with the scheme of version 2.
// The HTTP session manager makes the facade once and shares it with its
// sessions; it holds no lock and may be used from any thread.
#pragma once

#include <memory>

#include "archive/access_data_provider.h"
#include "archive/archive_location_factory.h"
#include "archive/scheme_storage.h"
#include "common/ustring.h"

namespace ArchiveServer {

// The folder of the cloud storage that holds the archives.
inline constexpr char16_t kOnlineLocationPath[] = u"/mobileV3";
// The scheme version new locations use.
inline constexpr std::uint32_t kLocationSchemeVersion = 2;

class LocationFactoryFacade {
 public:
  LocationFactoryFacade(std::shared_ptr<ArchiveLocationFactory> factory, ArchiveSchemeMap schemes,
                        Common::UString localRoot);

  // "/mobileV3" of the cloud storage, reached with the provider's access data.
  std::shared_ptr<ArchiveLocation> CreateOnlineLocation(std::shared_ptr<AccessDataProvider> provider,
                                                        std::shared_ptr<Tracer> tracer);
  // The local root, "/" and the name. The name must be one path component
  // (IsSafePathComponent); any other is refused with 0x2A00016 before a
  // folder is made.
  std::shared_ptr<ArchiveLocation> CreateLocalLocation(const Common::UString& name, std::shared_ptr<Tracer> tracer);

 private:
  std::shared_ptr<ArchiveScheme> GetScheme() const;

  const std::shared_ptr<ArchiveLocationFactory> factory_;
  const ArchiveSchemeMap schemes_;
  const Common::UString localRoot_;
};

}  // namespace ArchiveServer
