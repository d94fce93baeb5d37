// The download blob cursor walks the scheme of a backup and the download
// scheme in step. Positioned by an archive data path (Enter) or moved one step
// at a time (EnterSubitem, EnterObject, EnterSubobject), it knows the storage
// path of the item it stands on, the REST path the backup's scheme resolves,
// the folder path the item takes inside the ZIP, the naming rules that rename
// components of that path, whether a collection's objects become empty
// folders, the kind filter the request chose, and which child collections
// and sub-objects the download scheme lets through. It reads no archive data.
//
// Download scheme nodes: a collection node may hold "subitems" (child
// collections), "object" (the description of its objects: "naming_rule",
// "skip_directory_creation", "download_as_folder", "subobjects"),
// "skip_directory_creation", "kinds" and "mappings" (segment -> text); a
// sub-object node may hold "download_supported", "naming_rule" and
// "skip_directory_creation". Of the backup's scheme the cursor reads
// "subitems", "object", "subobjects", "virtual_collection" and "recursive".
// Members of the wrong JSON type read as absent; the cursor raises no errors.
//
// Clones share the two documents (never copied, read-only) and the rule list
// attached with AttachNamingRules, which must come before Clone and before
// any step that adds ZIP components or rules. Releasing a cursor records its
// mark as the rule list's deferred cut. A cursor and its clones are used by
// one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <json/forwards.h>

#include "common/non_copyable.h"
#include "download/naming_rule.h"

namespace ArchiveServer {

class DownloadBlobCursor : public Common::NonCopyable {
 public:
  virtual ~DownloadBlobCursor() = default;

  // A cursor at the same place, with a generator of its own over the same
  // rule list whose mark is the number of rules in the list now.
  virtual std::shared_ptr<DownloadBlobCursor> Clone() const = 0;
  // Starts writing rules into `rules`: level 0, mark = its current count.
  virtual void AttachNamingRules(std::shared_ptr<NamingRuleObject> rules) = 0;

  // Positions the cursor by an archive data path ("data/mobile/photos/P",
  // "/data/..." or without the "data/" prefix); false only for "/". A path
  // that stops at a collection leaves the cursor on it; one that stops at an
  // object id leaves it on the object's collection with the id in the item
  // path. Segments that match nothing are passed over.
  virtual bool Enter(const std::string& path) = 0;
  // One step into a child collection of the current object; false, changing
  // nothing, when either document lacks it.
  virtual bool EnterSubitem(const std::string& name) = 0;
  // One step onto an object of the current collection.
  virtual void EnterObject(const std::string& id) = 0;
  // One step into a downloadable sub-object of the current object; nothing
  // changes when it is not downloadable.
  virtual void EnterSubobject(const std::string& name) = 0;

  // mark = the number of rules in the list now.
  virtual void MarkNamingRules() = 0;
  // The mark; 0 before AttachNamingRules.
  virtual std::int32_t GetNamingRulesMark() const = 0;
  // Cuts the rule list back to the mark.
  virtual void ResetNamingRules() = 0;
  // Cuts the rule list back to `count`.
  virtual void TruncateNamingRules(std::int32_t count) = 0;

  // The kind code chosen by the last collection segment of Enter; empty for
  // none.
  virtual std::string GetKind() const = 0;
  // Whether the objects of the last collection entered become empty folders
  // when nothing downloadable comes from them.
  virtual bool IsFolder() const = 0;
  // The ZIP folder path so far, '/'-separated.
  virtual std::string GetZipPath() const = 0;
  // The REST path the backup's scheme resolves (virtual collections, item
  // path and sub-object).
  virtual std::string GetRestPath() const = 0;
  // The storage path walked (non-virtual collections and object ids).
  virtual std::string GetItemPath() const = 0;
  // The item path joined with the sub-object entered last.
  virtual std::string GetSubobjectItemPath() const = 0;
  // Whether both documents have the child collection `name` here; under a
  // recursive collection, or when the current node lacks it, the collection
  // from which the last step began is asked too.
  virtual bool HasSubitem(const std::string& name) const = 0;
  // Whether the current object's sub-object `name` is marked
  // "download_supported" in the download scheme and known to the backup's.
  virtual bool IsDownloadSupported(const std::string& name) const = 0;
};

// A cursor at the roots of the backup's scheme document (as
// ArchiveScheme::GetJson gives it) and of the download scheme document.
std::shared_ptr<DownloadBlobCursor> CreateDownloadBlobCursor(std::shared_ptr<const Json::Value> archiveScheme,
                                                             std::shared_ptr<const Json::Value> downloadScheme);

}  // namespace ArchiveServer
