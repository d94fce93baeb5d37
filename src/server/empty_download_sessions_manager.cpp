/*
 * Supplies a download session manager that holds no state: creating a session drops its arguments,
 * and looking one up gives a null pointer whatever the id. The factory ignores the loop and the
 * scheme and makes a new object on each call. Callers must therefore expect a null session even
 * right after creating one.
 */
#include "server/empty_download_sessions_manager.h"

namespace Http::Server {
namespace {

class EmptyDownloadSessionsManager final : public ArchiveServer::DownloadSessionsManager {
 public:
  void CreateNewDownloadSession(const std::string& /*id*/, std::shared_ptr<ArchiveServer::ReadArchiver> /*archiver*/,
                                std::shared_ptr<const std::vector<std::string>> /*items*/,
                                const std::string& /*fileName*/, bool /*showDeleted*/, std::uint64_t /*slice*/,
                                std::shared_ptr<ArchiveServer::Tracer> /*tracer*/) override {}
  std::shared_ptr<ArchiveServer::DownloadSession> GetDownloadSession(const std::string& /*id*/) override {
    return nullptr;
  }
};

}  // namespace

std::shared_ptr<ArchiveServer::DownloadSessionsManager> CreateEmptyDownloadSessionsManager(
    const std::shared_ptr<Http::EventLoop>& /*loop*/, const Json::Value& /*downloadScheme*/) {
  return std::make_shared<EmptyDownloadSessionsManager>();
}

}  // namespace Http::Server
