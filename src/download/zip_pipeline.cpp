#include "download/zip_pipeline.h"

#include "archive/data_reader.h"
#include "common/error.h"

namespace ArchiveServer {

std::shared_ptr<InputStream> CreateZipStream(ZipStreamInputs) {
  throw Common::Error(1, "The ZIP stream is not available yet.", ERROR_LOCATION);
}

}  // namespace ArchiveServer
