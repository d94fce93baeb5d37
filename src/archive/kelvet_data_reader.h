// The content of one engine item: its properties JSON, its stream ids and a
// read stream per id, restricted to byte ranges.
#pragma once

#include <memory>

#include "archive/archive_api_remote.h"
#include "archive/data_reader.h"
#include "archive/kelvet_statistics.h"

namespace ArchiveServer {

// Properties are read in pieces of at most this many bytes per engine call.
inline constexpr std::uint32_t kPropertiesReadSize = 0x100000;

std::shared_ptr<DataReader> CreateKelvetDataReader(std::shared_ptr<Kelvet::Remote::Archive> archive,
                                                   std::shared_ptr<Kelvet::Remote::Item> item,
                                                   std::shared_ptr<KelvetStatistics> statistics);

}  // namespace ArchiveServer
