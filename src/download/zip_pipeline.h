// The ZIP stream of one download: a blob cursor over the backup's scheme and
// the download scheme, feeding a multi-item ZIP stream over the requested
// item paths. The stream calls `prolong` once when it is made and at the
// start of every read.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "download/excluded_prefixes.h"

namespace Json {
class Value;
}

namespace Http {
class InTaskScheduler;
}

namespace ArchiveServer {

class InputStream;
class ReadArchiver;
class Tracer;

struct ZipStreamInputs {
  std::shared_ptr<ReadArchiver> archiver;
  std::shared_ptr<const std::vector<std::string>> items;
  bool showDeleted = false;
  std::shared_ptr<Http::InTaskScheduler> scheduler;
  std::uint64_t slice = 0;
  std::shared_ptr<const ExcludedPrefixes> excludedPrefixes;
  std::shared_ptr<const Json::Value> backupScheme;
  std::shared_ptr<const Json::Value> downloadScheme;
  std::shared_ptr<Tracer> tracer;
  std::function<void()> prolong;
};

std::shared_ptr<InputStream> CreateZipStream(ZipStreamInputs inputs);

}  // namespace ArchiveServer
