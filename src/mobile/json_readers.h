// JSON readers turn the items under one REST path of one backup into the
// resources of an answer page: one object, the device record, a page or the
// whole of a collection, a collection as a tree or as a flat list of its
// nested collections of the same name, the objects a get_by_ids body names,
// or the chunk list of a binary. The caller writes the page in the layout of
// its API version.
//
// A reader is made for one request and read once, on the caller's thread. It
// catches nothing: errors of the archive layer pass unchanged and the caller
// discards the partly filled page.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <json/value.h>

#include "archive/archive_scheme.h"
#include "archive/read_archiver.h"
#include "common/non_copyable.h"
#include "http/hypermedia_resource.h"
#include "http/request.h"

namespace ArchiveServer::Handlers {

inline constexpr std::uint32_t kErrorInvalidBatchRequest = 0x2A00016;

// What a reader reads; filled by the handler, never changed by the reader.
struct JsonReadContext {
  std::shared_ptr<ReadArchiver> archiver;
  // The backup number; -1 for the latest backup.
  std::int64_t slice = -1;
  bool showDeleted = false;
  bool showChanges = false;
  std::shared_ptr<ArchiveScheme> scheme;
  // What the scheme says of `path`.
  SchemeItem item;
  // The REST path behind "/data/" without a trailing "/".
  std::string path;
  // get_by_ids only: skip ids the backup does not hold.
  bool existingOnly = false;
};

class JsonReader : public Common::NonCopyable {
 public:
  virtual ~JsonReader() = default;
  // Fills `page`, which the caller passes empty.
  virtual void Read(const JsonReadContext& context, Http::Hypermedia::ResourcePage& page) = 0;
};

// The object at the path as a single page; 0x2A00045 "Item '{0}' not found"
// when the backup does not hold it.
std::shared_ptr<JsonReader> CreateJsonItemReader();
// The backup's device record as a single page; an empty resource when the
// backup has none.
std::shared_ptr<JsonReader> CreateFirstJsonReader();
// The chunk entries of the binary of a chunks item, 1 MiB each but the last.
std::shared_ptr<JsonReader> CreateChunksListReader();

// The collection's objects, in listing order or in the order of the index
// "order_by" names; with "limit" one page from the "after" cursor, and the
// link of the next page when more follow (see paging.h).
std::shared_ptr<JsonReader> CreateJsonListReader(const Http::Request& request);
// The collection's objects, each holding, as collections named by their link
// names, the objects of its sub-collections, and so on down.
std::shared_ptr<JsonReader> CreateRecursiveJsonTreeReader(const Http::Request& request);
// The collection's objects, each followed at once by the objects of the
// same-named collection nested in it (depth first), every link relative to the
// requested collection.
std::shared_ptr<JsonReader> CreateRecursiveJsonListReader(const Http::Request& request);

// The objects a get_by_ids body [{"id": ...}, ...] names, in body order, each
// with its links under its escaped id and "/". A body of another form throws
// 0x2A00016 before anything is read; an id the backup does not hold throws
// 0x2A00045, or is skipped with existingOnly.
std::shared_ptr<JsonReader> CreateJsonBatchReader(const Json::Value& body);

}  // namespace ArchiveServer::Handlers
