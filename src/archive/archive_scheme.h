// The scheme of a backup: maps the REST paths of the data API
// (mobile/contacts/C1/contacts/K1/vcard/body) onto the storage paths of
// archive items and describes what the item at a REST path is: a device
// record, a collection, a JSON object, a binary stream or a chunked binary,
// with its sub-objects, streams, collections, indexes and mapping.
//
// ArchiveScheme is the interface; CreateJsonArchiveScheme makes its one
// implementation over a merged scheme document (the format is described with
// the scheme storage, scheme_storage.h). A scheme is immutable and is read by
// many threads at once without locks; lookups never change the document. The
// walks go through the document's nodes, linked once, and keep what they read
// of each node (scheme_tree.h).
// Failures are thrown as Common::Error.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include <json/forwards.h>

#include "archive/archive_errors.h"
#include "archive/indexing_utils.h"
#include "common/non_copyable.h"

namespace ArchiveServer {

// Codes of the scheme layer besides kErrorItemQuery (0x2A0002E: a scheme
// cannot be read or walked).
inline constexpr std::uint32_t kSchemeTypeError = 0x2A00040;      // a node of the scheme is malformed
inline constexpr std::uint32_t kSchemeStreamIdError = 0x2A00017;  // a stream id beyond 8 bits

enum ObjectType : std::uint32_t {
  OBJECT_TYPE_DEVICE = 1,      // a collection entered through a "device" subitem
  OBJECT_TYPE_COLLECTION = 2,  // a collection
  OBJECT_TYPE_JSON = 3,        // a JSON object or sub-object
  OBJECT_TYPE_BINARY = 4,      // a binary stream
  OBJECT_TYPE_CHUNKS = 5,      // a binary stream stored as chunks
};

struct JsonSubobject {
  std::string StoragePath;
  bool Mandatory = false;
};

struct BinarySubobject {
  std::string StoragePath;
  std::uint8_t StreamId = 0;
  bool Mandatory = false;
};

// What GetItemContent tells about one REST path. Sub-object keys are full
// keys (nested keys joined with "/").
struct SchemeItem {
  std::string StoragePath;
  ObjectType Type = OBJECT_TYPE_JSON;
  // The object id for paths that end at or inside an object; the collection's
  // name for a path that ends on a virtual collection.
  std::string Id;
  std::shared_ptr<const IndexingInfo> Indexes;  // null: no indexes
  std::string Mapped;                           // ends in "/" when not empty
  std::map<std::string, JsonSubobject> JsonSubobjects;
  std::map<std::string, BinarySubobject> BinarySubobjects;
  // The binary node of a binary or chunks item.
  std::string BinaryStoragePath;
  std::uint8_t StreamId = 0;
  bool Mandatory = false;
  std::string BinaryLink;                          // chunks: "../" and the binary's key
  std::map<std::string, std::string> Collections;  // link name -> collection name
  std::set<std::string> ObjectRefs;
  std::set<std::string> Linked;
};

class ArchiveScheme : public Common::NonCopyable {
 public:
  virtual ~ArchiveScheme() = default;
  // The document's "version"; 0x2A0002E "Failed to get scheme version" when
  // it is absent or no unsigned 32-bit number.
  virtual std::uint32_t GetVersion() const = 0;
  // The storage path of a REST path (given without a leading "/"); 0x2A0002E
  // "Failed to get collection '{0}' from '{1}' subitems" when a collection
  // segment cannot be followed.
  virtual std::string GetStoragePath(const std::string& restPath) const = 0;
  // Fills `item` for the REST path. The sub-object maps are emptied first;
  // Collections, ObjectRefs and Linked are only added to. On failure the
  // record is left partly filled.
  virtual void GetItemContent(const std::string& restPath, SchemeItem& item) const = 0;
  // As GetItemContent, for callers that try paths: a path with a collection
  // segment that cannot be followed gives false (the record then says
  // nothing) where GetItemContent raises 0x2A0002E; other failures raise as
  // there.
  [[nodiscard]] virtual bool FindItemContent(const std::string& restPath, SchemeItem& item) const = 0;
  // A copy of the whole scheme document.
  virtual Json::Value GetJson() const = 0;
};

// The scheme over a copy of the merged document `document`.
std::shared_ptr<ArchiveScheme> CreateJsonArchiveScheme(const Json::Value& document);

}  // namespace ArchiveServer
