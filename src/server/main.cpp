// tarvenhost: the backup server. Parses the command line and configuration
// file, sets the trace threshold and runs server mode (serve until SIGINT or
// SIGTERM) or exec-handler mode (one request, no network). The exit status is
// the run mode's; an error that reaches here is written to standard error and
// exits with 1. Standard error also gets one warning line naming the options
// that were ignored, if any. Standard output stays empty.
#include <exception>

#include "archive/archive_location_factory.h"
#include "common/debug_log.h"
#include "common/trace.h"
#include "common/utf8.h"
#include "config/resource_archive.h"
#include "config/xml_resource.h"
#include "server/cmdline_options.h"
#include "server/exit_status.h"
#include "server/memory_tuning.h"
#include "server/server_mode.h"

int main(int argc, char** argv) {
  using namespace Http::Server;
  KeepFreedMemory();
  // Every text from the first message on comes from the program's resources.
  UseResourceArchive();
  // The debug log, when its environment variable asks for one, lives in the
  // brand's folder.
  if (const Common::UChar* brand = Common::GetResourceString("brand_name")) {
    Common::StartDebugLog(Common::ConvertToUtf8(brand).c_str());
  }
  // Before anything can start a thread: only the service loop takes these.
  BlockServiceSignals();
  try {
    const CommandLineOptions options = ParseCommandLine(argc, argv);
    // Ignored options change nothing, but a typing error should not pass
    // unnoticed.
    if (const std::string ignored = DescribeIgnoredOptions(options.ignored); !ignored.empty()) {
      WriteErrorLine(ignored);
    }
    // The archive engine and its I/O runtime start here, in both modes, and
    // stay until the run mode has returned; the run mode hands the factory to
    // the login sessions' location facade.
    ArchiveServer::KelvetLibrarySettings kelvet;
    kelvet.logLevel = options.server.vqnIoLogLevel;
    kelvet.logPath = options.server.vqnIoLogPath;
    if (!options.server.noPageCacheLimit) kelvet.pageCacheLimit.Set(options.server.pageCacheLimit);
    const std::shared_ptr<ArchiveServer::ArchiveLocationFactory> locations =
        ArchiveServer::CreateKelvetLocationFactory(kelvet);
    Common::SetTraceLevel(options.execHandler ? Common::kTraceDebug : options.server.serverTraceLevel);
    Common::DisableDebugOutput(true);

    std::int32_t status;
    if (options.execHandler) {
      // No service loop runs in this mode: Ctrl-C and SIGTERM end it as usual.
      UnblockServiceSignals();
      status = Execute(options.exec, options.useRecursiveBatchHandlers, options.jwtKey, locations);
    } else {
      status = RunServer(options.server, options.useRecursiveBatchHandlers, options.jwtKey, locations);
    }
    return ToExitStatus(status);
  } catch (const Common::Error& error) {
    WriteErrorLine(error);
  } catch (const std::exception& error) {
    WriteErrorLine(error.what());
  }
  return kStatusError;
}
