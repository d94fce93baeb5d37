// Blob iterators turn the item paths a client selected for a download into
// the sequence of blobs the ZIP stream writes: one per downloadable binary
// sub-object, one for a requested path that resolves to a binary item, and
// one per empty folder. A blob carries its stream, its ZIP folder path and
// the rule list that turns that path into the entry name.
//
// The items iterator walks the requested paths in order. A path that resolves
// to a collection yields the objects the collection lists (filtered by the
// request's kind, see below); an object yields, depth first, its child
// collections by name, then its downloadable sub-objects by name, then an
// empty folder when its collection's download node says "download_as_folder"
// and nothing else came from it. Where to go and how to name is the download
// cursor's business (download_blob_cursor.h). Kind filter: under a kind code
// chosen by the request, an object whose JSON "kind" is absent or null passes,
// one whose "kind" is an unsigned number equal to the code passes, any other
// is passed over. Nesting below a requested path is bounded by
// kMaxDownloadNestingDepth collection levels; deeper nesting fails the
// download with kErrorDownloadNestingTooDeep.
//
// One blob is produced per call and its stream is opened only then. The
// iterators catch nothing: errors of the archive layer and of the scheme pass
// out of GetNextBlob as Common::Error. Once GetNextBlob has answered false it
// keeps answering false. An iterator and everything below it run on one
// thread; they share only the read-only scheme, the archiver and the tracer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "archive/archive_scheme.h"
#include "archive/data_reader.h"
#include "archive/read_archiver.h"
#include "common/non_copyable.h"
#include "download/download_blob_cursor.h"
#include "download/naming_rule.h"
#include "http/archive_tracer.h"

namespace ArchiveServer {

inline constexpr std::int32_t kMaxDownloadNestingDepth = 64;
inline constexpr std::uint32_t kErrorDownloadNestingTooDeep = 0x2A00016;
// Reading the bytes of an empty folder's buffer.
inline constexpr std::uint32_t kErrorUnsafeStub = 0x2A00001;

// One ZIP entry as the iterators hand it out.
struct DownloadBlob {
  // The storage path of the item the blob comes from (for a sub-object: its
  // object).
  std::string itemPath;
  // The ZIP folder path, '/'-separated, before naming rules and excluded
  // prefixes.
  std::string zipPath;
  // The bytes; size 0 and empty at once for a folder; null when the archive
  // layer gave no stream, as for a binary never uploaded or an object the
  // backup does not hold.
  std::unique_ptr<InputStream> stream;
  // The download's rule list; its rules when GetNextBlob returns are the
  // blob's.
  std::shared_ptr<NamingRuleObject> namingRules;
  // An empty-folder entry (its name takes a trailing "/").
  bool isFolder = false;
};

// What every iterator reads from.
struct BlobIteratorContext {
  std::shared_ptr<ArchiveScheme> scheme;  // of the slice read
  std::shared_ptr<ReadArchiver> archiver;
  std::uint64_t sliceId = 0;
  bool showDeleted = false;
};

class BlobIterator : public Common::NonCopyable {
 public:
  virtual ~BlobIterator() = default;
  // Fills `blob` with the next blob (replacing its stream) and answers true,
  // or answers false when there are no more.
  virtual bool GetNextBlob(DownloadBlob& blob) = 0;
};

// The items iterator over `itemPaths` (archive data paths, read in place).
// It makes the download's rule list, attaches it to `cursor` (a cursor at the
// roots, CreateDownloadBlobCursor) and positions a clone of the cursor per
// requested path. Traces its construction and destruction at level 2.
std::unique_ptr<BlobIterator> CreateItemsListBlobIterator(BlobIteratorContext context,
                                                          std::shared_ptr<const std::vector<std::string>> itemPaths,
                                                          std::shared_ptr<DownloadBlobCursor> cursor,
                                                          std::shared_ptr<Tracer> tracer);

}  // namespace ArchiveServer
