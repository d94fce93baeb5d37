// The one object per process that starts the archive engine's I/O runtime and
// the engine itself, then makes archive locations. The program makes it once
// at start-up, before any thread starts, and keeps it until the run mode has
// ended; releasing it (and every location) stops the engine process.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "archive/access_data_provider.h"
#include "archive/archive_location.h"
#include "archive/archive_scheme.h"
#include "common/non_copyable.h"
#include "common/optional.h"
#include "common/ustring.h"
#include "http/archive_tracer.h"

namespace ArchiveServer {

class ArchiveLocationFactory : public Common::NonCopyable {
 public:
  virtual ~ArchiveLocationFactory() = default;
  // A folder of the box, created with its parents.
  virtual std::shared_ptr<ArchiveLocation> CreateLocalLocation(const Common::UString& path,
                                                               std::shared_ptr<ArchiveScheme> scheme,
                                                               std::shared_ptr<Tracer> tracer) = 0;
  // A directory of the cloud storage, reached with the provider's access
  // data. Built a second time when the first registration for certificate
  // renewals failed because the account's certificate and front-end address
  // were dropped; other failures reach the caller (those of registering
  // traced first).
  virtual std::shared_ptr<ArchiveLocation> CreateOnlineLocation(const Common::UString& path,
                                                                std::shared_ptr<ArchiveScheme> scheme,
                                                                std::shared_ptr<Tracer> tracer,
                                                                std::shared_ptr<AccessDataProvider> provider) = 0;
};

struct KelvetLibrarySettings {
  // The I/O runtime's log level (already mapped from the option).
  std::int32_t logLevel = 2;
  // The log file; empty: "kelvet.log" in the product's data folder. The
  // runtime writes it compressed, with ".gz" appended.
  std::string logPath;
  // The engine's page-cache limit in bytes; null: 1 GiB.
  Core::Optional<std::uint64_t> pageCacheLimit;
};

inline constexpr std::uint64_t kDefaultPageCacheLimit = 1073741824;

// Starts the runtime and the engine: SIGUSR2 blocked (the process ends with
// status 254 when it cannot be) and handled by the runtime to dump the page
// cache, the log, the engine process "qvj_kv_pool" and its page-cache limit.
// Errors of the default log folder reach the caller.
std::shared_ptr<ArchiveLocationFactory> CreateKelvetLocationFactory(const KelvetLibrarySettings& settings);

// The log file the settings give, without the ".gz" the runtime is given.
std::string GetKelvetLogPath(const KelvetLibrarySettings& settings);

}  // namespace ArchiveServer
