/*
 * Runs the network server from start-up to shutdown and turns its outcome into a process status.
 * RunServer sets up logging and loads the schemes, then hands ServeUntilStopped to
 * RunGuardedStretch, which maps a thrown Common::Error to a status. ServeUntilStopped checks its
 * inputs, starts the engine, fills the handler store and blocks in the service's Start. Teardown
 * relies on scope order: the service, the routes and the store go before the engine is
 * uninitialised.
 */
#include "server/server_mode.h"

#include <algorithm>
#include <memory>
#include <string>

#include "archive/scheme_storage.h"
#include "common/error_format.h"
#include "common/message_catalog.h"
#include "common/text_format.h"
#include "common/thread.h"
#include "common/trace.h"
#include "common/utf8.h"
#include "file/file_utils.h"
#include "http/engine_bridge.h"
#include "http/handler_store.h"
#include "http/trace.h"
#include "mobile/null_component_manager.h"
#include "platform/http_engine/http_engine.h"
#include "server/console_service.h"
#include "server/exit_status.h"
#include "server/logging_setup.h"
#include "server/online_settings.h"
#include "server/route_table.h"
#include "server/session_services.h"

namespace Http::Server {
namespace {

constexpr std::uint32_t kErrorBadPort = 1;
constexpr std::uint32_t kBacklog = 1024;

// Keeps the engine initialised while it lives.
class EngineScope : public Common::NonCopyable {
 public:
  // Runs on every way out of ServeUntilStopped once the scope exists, including an exception. The
  // scope is made only after HTTP_Initialize succeeded, so a failed initialisation is not followed
  // by HTTP_Uninitialize.
  ~EngineScope() { HTTP_Uninitialize(); }
};

// True when the HTTPS file exists; otherwise says which one is missing.
bool CheckHttpsFile(const std::string& path, Common::MessageId missing) {
  // Only existence is checked here; whether the content is usable is not looked at.
  if (FileExist(Common::ConvertFromUtf8(path))) return true;
  WriteErrorLine(Common::FormatWithArgument(Common::GetMessageText8(missing), path));
  return false;
}

// Takes the port as a signed 32-bit value so that the range is checked before narrowing: 65536
// would otherwise become port 0, and -1 would become 65535. Port 0 itself passes.
std::uint16_t CheckedPort(std::int32_t port) {
  if (port < 0 || port > 65535) {
    const std::string text =
        Common::FormatWithArgument(Common::GetMessageText8(Common::Msg::PortOutOfRange), std::to_string(port));
    // Caught by RunGuardedStretch, so a bad port ends the run with 125.
    Common::ThrowError(Common::Error(kErrorBadPort, text.c_str(), ERROR_LOCATION));
  }
  return static_cast<std::uint16_t>(port);
}

// From the online settings to the torn-down engine: the part of the run whose
// errors end it with 125.
std::int32_t ServeUntilStopped(const CommandLineOptions::ServerPart& options, bool useRecursiveBatchHandlers,
                               const Common::VersionInfo& version, const ArchiveServer::ProgramSchemes& schemes,
                               const std::string& jwtKey,
                               const std::shared_ptr<ArchiveServer::ArchiveLocationFactory>& locations) {
  // Comes before the engine starts, so the account services are registered before a request can
  // need them.
  SetUpOnlineSettings();
  const std::uint16_t port = CheckedPort(options.port);

  HTTP_ServerSettings settings;
  settings.reserved = 0;
  settings.backlog = kBacklog;
  // A placeholder: the real count is set just before the settings go to HTTP_Server_Initialize.
  settings.workers = 0;
  settings.https = 0;
  // HTTPS needs both paths; if either is empty, https stays 0. The choice must be made before
  // HTTP_Initialize, which takes it as its argument.
  if (!options.sslPrivateKeyPath.empty() && !options.sslCertificatePath.empty()) {
    settings.https = 1;
    settings.certificatePath = options.sslCertificatePath;
    settings.privateKeyPath = options.sslPrivateKeyPath;
    // The key is tested first and the test stops at the first missing file, so one message is
    // written even if both are missing. Nothing has been initialised yet, so returning here leaves
    // nothing to undo.
    if (!CheckHttpsFile(options.sslPrivateKeyPath, Common::Msg::HttpsKeyMissing) ||
        !CheckHttpsFile(options.sslCertificatePath, Common::Msg::HttpsCertificateMissing)) {
      return kStatusEngineFailed;
    }
  }

  // The engine's own error is converted to a Common::Error so that it can be formatted like the
  // others.
  const Common::Error initialized = ConvertEngineError(HTTP_Initialize(settings.https != 0));
  if (initialized.IsFailure()) {
    WriteErrorLine(Common::FormatWithArgument(Common::GetMessageText8(Common::Msg::EngineInitFailed),
                                              Common::ConvertToUtf8(Common::FormatError(initialized))));
    return kStatusEngineFailed;
  }
  // Declared ahead of the stub, store and service, so it is destroyed after them: handlers and
  // sessions are gone before the engine is uninitialised.
  const EngineScope engine;

  settings.serverName = options.serverName;
  settings.workers = GetEngineWorkerCount(Common::GetProcessorCount());
  HTTP_Server_Initialize("0.0.0.0", port, &settings);
  Trace(Common::kTraceInformation, kServerFacility, 'S', 0, nullptr, Common::GetMessageText8(Common::Msg::ServerPort),
        std::to_string(port).c_str(), settings.https ? "on" : "off");
  // Lives outside the block below, so it outlasts the adapter that is built on it.
  Server::InstanceStub stub;

  std::int32_t status = 0;
  {
    // Locals go in reverse order: first the service, then the route context with its references,
    // then the store. Moving the store below the service would destroy the handlers while the
    // service still exists.
    HandlerStore store;
    RouteContext routes;
    // The store's handlers hold the last references to the session manager:
    // it closes its sessions once the store has gone.
    routes.sessionManager =
        CreateProgramSessionManager(schemes, locations, jwtKey, options.localPath, settings.https != 0);
    routes.accessData = GetProgramAccessDataFactory();
    routes.schemes = schemes.archiveSchemes;
    routes.downloadScheme = schemes.downloadScheme;
    routes.version = version.GetText();
    // The same flag went to the session manager above; both must agree on whether cookies are
    // marked secure.
    routes.secureCookies = settings.https != 0;
    routes.useRecursiveBatchHandlers = useRecursiveBatchHandlers;
    RegisterRoutes(store, routes);

    // Made after RegisterRoutes, so the table is complete before the first request is matched.
    // Start has to last as long as the serving does, because everything in this block is torn down
    // once it returns.
    auto service = CreateServiceInstance(std::make_unique<InstanceAdapter>(stub, store), options.service);
    const Common::Error result = service->Start();
    if (result.IsFailure()) {
      Common::TraceError(Common::kTraceError, result);
      // An error returned by Start becomes the status itself, unlike a thrown one, which becomes
      // 125.
      status = static_cast<std::int32_t>(result.GetCode());
    }
  }
  return status;
}

}  // namespace

Common::VersionInfo GetServerVersion() { return Common::VersionInfo(1, 0, 0, 122); }

// Divides first, then clamps: 1 processor gives 0 and is raised to 2, 23 gives 2, 24 gives 3 and
// 128 gives 16. The upper bound of 0xFFFF keeps the cast from cutting off bits.
std::uint16_t GetEngineWorkerCount(long processors) {
  return static_cast<std::uint16_t>(std::clamp<long>(processors / 8, 2, 0xFFFF));
}

std::int32_t RunServer(const CommandLineOptions::ServerPart& options, bool useRecursiveBatchHandlers,
                       const std::string& jwtKey,
                       const std::shared_ptr<ArchiveServer::ArchiveLocationFactory>& locations) {
  // No component registers with this server and no execution context is
  // made; the manager only frames the run.
  const ArchiveServer::RunModeComponents components;
  // Set up before the schemes are loaded and held in a local until RunServer returns, so it covers
  // the whole run.
  const auto logging = InitializeServerLogging(kServerLogFileName, options.serverName, options.serverTraceLevel,
                                               options.consoleTraceLevel);
  const Common::VersionInfo version = GetServerVersion();
  // The data schemes of API versions v1 to v3 and the download scheme, kept
  // for the whole run (they go to the session manager and the route table);
  // a missing one stops the start-up here.
  const ArchiveServer::ProgramSchemes schemes = ArchiveServer::LoadProgramSchemes();
  // Traced only once the schemes are loaded. An error from loading them is thrown outside the
  // guarded stretch and reaches RunServer's caller instead of becoming 125.
  TraceServerStarted(version);
  // Capturing by reference works because the stretch runs to its end within this call.
  return RunGuardedStretch(
      [&] { return ServeUntilStopped(options, useRecursiveBatchHandlers, version, schemes, jwtKey, locations); });
}

void TraceServerStarted(const Common::VersionInfo& version) {
  Trace(Common::kTraceInformation, kServerFacility, 'S', 0, nullptr,
        Common::GetMessageText8(Common::Msg::ServerStarted), version.GetText().c_str());
}

// Only Common::Error is turned into a status; an exception of another type passes through, and
// "Server exited." is then not traced.
std::int32_t RunGuardedStretch(const std::function<std::int32_t()>& stretch) {
  std::int32_t status;
  try {
    status = stretch();
    if (status == kStatusEngineFailed) return status;
  } catch (const Common::Error& error) {
    // The error is traced before the exit message, so the log shows the cause first.
    TraceError(Common::kTraceError, 'S', 0, nullptr, error, nullptr);
    status = kStatusStartFailed;
  }
  Trace(Common::kTraceInformation, kServerFacility, 'S', 0, nullptr, "%s",
        Common::GetMessageText8(Common::Msg::ServerExited));
  return status;
}

}  // namespace Http::Server
