// The content type and download file name of a binary of the data route,
// derived from its REST path and, for contact cards and photo or video
// contents, from the JSON of the object that owns the binary. Functions that
// run on the caller's thread; the attributes of a photo or video's content are
// kept in the archiver's content memo while the archive's content stays as it
// was read. Failures of the archive layer (0x2A00045 "Item '{0}' not found"
// for a missing owner) are thrown as Common::Error.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "archive/read_archiver.h"

namespace ArchiveServer::Handlers {

struct BlobAttributes {
  std::string contentType = "application/octet-stream";
  // Empty: no file name.
  std::string fileName;
};

// `path` is the binary's REST path behind "/data/" without a trailing "/";
// `slice` is the backup number, -1 for the latest backup. The owner is read
// with `showDeleted` and without the changes view.
BlobAttributes GetBlobAttributes(const std::shared_ptr<ReadArchiver>& archiver, const std::string& path,
                                 bool showDeleted, std::int64_t slice);

// The "Content-Disposition" value of a download: "attachment" alone for an
// empty name, else "attachment; filename=" and the quoted name. The name comes
// from client data, so control characters are dropped and '"' and '\' are
// escaped; a name with bytes outside printable ASCII is also given as
// "filename*=UTF-8''" and its percent-encoded bytes. A printable ASCII name
// without '"' and '\' appears unchanged.
std::string MakeContentDisposition(const std::string& fileName);

}  // namespace ArchiveServer::Handlers
