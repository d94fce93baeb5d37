// Items readers over the archive engine: the children of a parent path, page
// by page and with their deletion and change state, or the one item at a path.
#pragma once

#include <cstdint>
#include <memory>

#include "archive/archive_api_remote.h"
#include "archive/items_reader.h"
#include "archive/kelvet_statistics.h"
#include "common/ustring.h"

namespace ArchiveServer {

// Kind kItemsReaderSingle reads the item at the path; kinds 0 and 1 its
// children (a "/" is appended to a non-empty path that lacks it). Only the
// low 32 bits of the slice id are used.
std::shared_ptr<ItemsReader> CreateKelvetItemsReader(std::shared_ptr<Kelvet::Remote::Archive> archive,
                                                     std::uint32_t kind, const Common::UString& path,
                                                     const PageOffset& offset, std::uint64_t sliceId, bool showDeleted,
                                                     bool showChanges, std::shared_ptr<KelvetStatistics> statistics);

}  // namespace ArchiveServer
