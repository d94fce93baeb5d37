// The two run modes. Server mode serves the route table over the HTTP engine
// on all addresses until SIGINT or SIGTERM; exec-handler mode runs one GET
// request against the same table without any network. Both return the
// process status: 0, a run error's code, 125 for an error while starting or
// stopping, -1 when HTTPS files are missing or the engine cannot start.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "archive/archive_location_factory.h"
#include "common/version_info.h"
#include "server/cmdline_options.h"

namespace Http::Server {

inline constexpr const char* kServerLogFileName = "lumvarin.log";

// The program's version, 1.0.0.122.
Common::VersionInfo GetServerVersion();

// Engine worker threads for a processor count: one per 8 processors, at least 2.
std::uint16_t GetEngineWorkerCount(long processors);

// Shared by both modes: the "Server started" trace, and the guarded stretch
// of a run: `stretch`'s status, or 125 after tracing the Common::Error it
// raised; "Server exited." is traced at the end, except after -1 (HTTPS files
// missing, engine not started), which returns at once.
void TraceServerStarted(const Common::VersionInfo& version);
std::int32_t RunGuardedStretch(const std::function<std::int32_t()>& stretch);

// `locations` makes the archive locations of the login sessions; `jwtKey` is
// the "jwt-key" option (empty: the registry's key, if any).
std::int32_t RunServer(const CommandLineOptions::ServerPart& options, bool useRecursiveBatchHandlers,
                       const std::string& jwtKey,
                       const std::shared_ptr<ArchiveServer::ArchiveLocationFactory>& locations);

std::int32_t Execute(const CommandLineOptions::ExecPart& options, bool useRecursiveBatchHandlers,
                     const std::string& jwtKey,
                     const std::shared_ptr<ArchiveServer::ArchiveLocationFactory>& locations);

}  // namespace Http::Server
