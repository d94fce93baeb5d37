// JSON writers carry out one write of the backup route: they hand the request
// body to the object store of the archive layer, which keeps it in the open
// backup, and leave in the page what the answer shows. The list writer stores
// an object or an array of objects in a collection (or the device record), the
// single writer one object at its path; the chunks writer stores nothing and
// answers each chunk entry with the link to its piece of the binary.
//
// A writer is made for one request and used once, on the caller's thread. It
// catches nothing and rolls nothing back: objects stored before a failure stay
// in the open backup.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <json/value.h>

#include "archive/archive_scheme.h"
#include "archive/read_write_archiver.h"
#include "common/non_copyable.h"
#include "http/hypermedia_resource.h"
#include "http/request.h"

namespace ArchiveServer::Handlers {

// What a writer writes; filled by the handler. Only the archiver is owned.
struct JsonWriteContext {
  // What the backup's scheme says of `path`.
  const SchemeItem& item;
  const Http::Request& request;
  // The backup command (ArchiveServer::BackupCommand).
  std::uint32_t command;
  std::string unused;
  // The request's JSON body; the writer takes its values out of it, and
  // leaves it with no meaning for the caller.
  Json::Value& body;
  // The REST path behind "/data/" without a trailing "/".
  const std::string& path;
  std::shared_ptr<ReadWriteArchiver> archiver;
};

class JsonWriter : public Common::NonCopyable {
 public:
  virtual ~JsonWriter() = default;
  // Stores and fills `page`, which the caller passes empty.
  virtual void Write(const JsonWriteContext& context, Http::Hypermedia::ResourcePage& page) = 0;
};

// The object at the path; the page is that object, single.
std::unique_ptr<JsonWriter> CreateJsonWriterSingle();
// An object (or null: single page) or an array (anything else counts as an
// empty one) stored as items of the collection, each under its escaped "id";
// the page holds them, or nothing when "complete" stored two or more.
std::unique_ptr<JsonWriter> CreateJsonWriterList();
// An array (or null) of chunk entries, or one entry (single page), each with
// its "body" link; nothing is stored.
std::unique_ptr<JsonWriter> CreateJsonWriterChunks();

}  // namespace ArchiveServer::Handlers
