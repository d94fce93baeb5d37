// A table of download sessions that files nothing and finds nothing: what the
// program gives its login sessions while no download sessions are served. It
// matches ArchiveServer::DownloadSessionsManagerFactory.
#pragma once

#include <memory>

#include "http/download_sessions_manager.h"

namespace Http::Server {

std::shared_ptr<ArchiveServer::DownloadSessionsManager> CreateEmptyDownloadSessionsManager(
    const std::shared_ptr<Http::EventLoop>& loop, const Json::Value& downloadScheme);

}  // namespace Http::Server
