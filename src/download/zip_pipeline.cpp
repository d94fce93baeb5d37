/*
 * Joins the parts of a ZIP download: the two schemes become a blob cursor, which goes to the
 * stream with the other inputs.
 */
#include "download/zip_pipeline.h"

#include <utility>

#include "download/download_blob_cursor.h"
#include "download/multi_item_zip_stream.h"

namespace ArchiveServer {

// Takes the inputs by value and moves their members out, so a caller that needs its own must pass
// a copy.
std::shared_ptr<InputStream> CreateZipStream(ZipStreamInputs inputs) {
  auto cursor = CreateDownloadBlobCursor(std::move(inputs.backupScheme), std::move(inputs.downloadScheme));
  return std::make_shared<MultiItemZipStream>(std::move(inputs.archiver), std::move(inputs.items), inputs.showDeleted,
                                              std::move(inputs.scheduler), inputs.slice,
                                              std::move(inputs.excludedPrefixes), std::move(cursor),
                                              std::move(inputs.tracer), std::move(inputs.prolong));
}

}  // namespace ArchiveServer
