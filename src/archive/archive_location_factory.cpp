/*
 * Brings up the archive engine's process-wide runtime and makes archive locations on it. The
 * start-up function blocks SIGUSR2, sets up the log, allocates and starts the engine process and
 * gives the engine's API to the factory object, which passes it to the locations it makes. A
 * SIGUSR2 then leads to the dump function, which writes the runtime's state to the log. The order
 * counts: the signal mask and the log are set before the process starts.
 */
#include "archive/archive_location_factory.h"

#include <csignal>
#include <cstdlib>
#include <utility>

#include "archive/archive_api_remote.h"
#include "archive/kelvet_location.h"
#include "archive/online_kelvet_location.h"
#include "common/message_catalog.h"
#include "common/message_ids.h"
#include "common/utf8.h"
#include "file/file_utils.h"

namespace ArchiveServer {
namespace {

constexpr int kLogRotateFiles = 10;
// 50 MiB (50 * 1024 * 1024 bytes).
constexpr std::uint64_t kLogRotateSize = 52428800;

// Start-up uses this one set both for blocking and for the handler, so the two cannot drift apart.
sigset_t PageCacheDumpSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR2);
  return set;
}

// Runs on the runtime's signal thread for every SIGUSR2.
void DumpPageCacheOnSignal(vqn_process* process) {
  // Read anew at each signal, through the same pointer that start-up writes the configured level
  // to.
  const int level = *vqn_log_lvl();
  vqn_malloc_dump(level);
  ar_page_cache_dump(level, remote_ar_get_global_page_cache(process));
  vqn_co_bt(process);
}

class KelvetLocationFactory final : public ArchiveLocationFactory {
 public:
  KelvetLocationFactory(std::shared_ptr<Kelvet::ErrorFactory> errors, std::shared_ptr<Kelvet::Remote::Api> api)
      : errors_(std::move(errors)), api_(std::move(api)) {}
  // The API was created with the error factory, so it is released first. Only this object's
  // references go; another owner of the API keeps it alive.
  ~KelvetLocationFactory() override {
    api_.reset();
    errors_.reset();
  }

  std::shared_ptr<ArchiveLocation> CreateLocalLocation(const Common::UString& path,
                                                       std::shared_ptr<ArchiveScheme> scheme,
                                                       std::shared_ptr<Tracer> tracer) override {
    return CreateLocalKelvetLocation(api_, path, AR_MODE_APPEND, std::move(scheme), std::move(tracer));
  }

  std::shared_ptr<ArchiveLocation> CreateOnlineLocation(const Common::UString& path,
                                                        std::shared_ptr<ArchiveScheme> scheme,
                                                        std::shared_ptr<Tracer> tracer,
                                                        std::shared_ptr<AccessDataProvider> provider) override {
    return CreateOnlineKelvetLocation(api_, errors_, path, scheme, tracer, provider);
  }

 private:
  std::shared_ptr<Kelvet::ErrorFactory> errors_;
  std::shared_ptr<Kelvet::Remote::Api> api_;
};

}  // namespace

std::string GetKelvetLogPath(const KelvetLibrarySettings& settings) {
  // A given path is returned as it stands and no folder is made for it; only the default path has
  // its folder created.
  if (!settings.logPath.empty()) return settings.logPath;
  const Common::UString folder = QueryFileFullPathByID(4, Common::GetMessageText(Common::Msg::ServerFolderName));
  CreateDirectory(folder, &kLogFolderRights);
  return Common::ConvertToUtf8(folder + u"/kelvet.log");
}

std::shared_ptr<ArchiveLocationFactory> CreateKelvetLocationFactory(const KelvetLibrarySettings& settings) {
  std::shared_ptr<Kelvet::ErrorFactory> errors = Kelvet::CreateErrorFactory();
  vqn_malloc_debug_enable();
  const sigset_t signals = PageCacheDumpSignals();
  // New threads inherit the signal mask of their creator, so the block must come before the
  // runtime starts any: the default action of SIGUSR2 ends the process. _Exit leaves without
  // running destructors or exit handlers.
  if (vqn_signal_block(&signals) < 0) std::_Exit(254);
  (void)vqn_signal_set_fatal_handlers();

  const std::string logPath = GetKelvetLogPath(settings) + ".gz";
  (void)vqn_set_logfile(logPath.c_str());
  vqn_set_logrotate_filenum(kLogRotateFiles);
  vqn_set_logrotate_size(kLogRotateSize);
  *vqn_log_lvl() = settings.logLevel;

  vqn_process* process = nullptr;
  (void)vqn_process_alloc(&process);
  auto api = Kelvet::Remote::Api::Create(errors, process);
  (void)vqn_process_start(process, "qvj_kv_pool");
  (void)remote_ar_set_global_page_cache_limit(
      process, settings.pageCacheLimit.IsNull() ? kDefaultPageCacheLimit : settings.pageCacheLimit.Get());
  (void)vqn_signal_add_handler(process, &signals, DumpPageCacheOnSignal, 0);
  return std::make_shared<KelvetLocationFactory>(std::move(errors), std::move(api));
}

}  // namespace ArchiveServer
