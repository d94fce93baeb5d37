/*
 * Fills a ResourcePage from a JsonReadContext, with page.single telling one object from a list.
 * The plain list reader works from a query parsed at its construction and reads either everything
 * or one page plus a next link. The two recursive readers share ReadCollection and LinkPath: they
 * read one collection, derive the path of a nested one from the links just read, and call
 * themselves on it. The batch reader checks its whole body first, then reads item by item and
 * rewrites the links to fit the collection.
 */
#include "mobile/json_readers.h"

#include <set>
#include <utility>
#include <vector>

#include "archive/archived_objects.h"
#include "archive/item_path_utils.h"
#include "archive/resource_links.h"
#include "common/error.h"
#include "common/text_format.h"
#include "http/escape_item_id.h"
#include "mobile/chunks.h"
#include "mobile/paging.h"

namespace ArchiveServer::Handlers {

namespace {

using Http::Hypermedia::Resource;
using Http::Hypermedia::ResourcePage;
using Resources = std::vector<Resource>;

// The cast keeps the bit pattern, so the latest-backup value -1 becomes 18446744073709551615, the
// largest 64-bit number.
std::uint64_t SliceId(const JsonReadContext& context) { return static_cast<std::uint64_t>(context.slice); }

// Reads one level whole: the empty order string means listing order, and no limit applies.
Resources ReadCollection(const JsonReadContext& context, const std::string& path) {
  Resources resources;
  Scheme::ReadCollectionResources(*context.archiver, path, std::string(), context.showDeleted, context.showChanges,
                                  SliceId(context), resources);
  return resources;
}

// A link as an item path relative to its collection: the query and one
// trailing "/" removed.
std::string LinkPath(const std::string& href) {
  // Without a "?" rfind gives npos and substr keeps the whole text. For example, "a/series/?x=1"
  // becomes "a/series/" here and "a/series" after the next step.
  std::string path = href.substr(0, href.rfind('?'));
  if (!path.empty() && path.back() == '/') path.pop_back();
  return path;
}

class JsonItemReader final : public JsonReader {
 public:
  void Read(const JsonReadContext& context, ResourcePage& page) override {
    page.single = true;
    Resource resource;
    // A missing object leaves by exception here, when page.single is already set but no resource
    // has been added.
    Scheme::GetJson(*context.archiver, context.path, context.showDeleted, context.showChanges, SliceId(context),
                    resource);
    page.resources.push_back(std::move(resource));
  }
};

class FirstJsonReader final : public JsonReader {
 public:
  void Read(const JsonReadContext& context, ResourcePage& page) override {
    page.single = true;
    Resource resource;
    (void)Scheme::ReadDeviceResource(*context.archiver, context.path, SliceId(context), resource);
    // Added whatever the read returned, so the page holds one resource even when there is no
    // device record.
    page.resources.push_back(std::move(resource));
  }
};

class ChunksListReader final : public JsonReader {
 public:
  void Read(const JsonReadContext& context, ResourcePage& page) override {
    page.single = false;
    page.resources.clear();
    BuildChunkList(context.archiver, context.item, context.slice, context.showDeleted, kChunkListChunkSize,
                   page.resources);
  }
};

class JsonListReader : public JsonReader {
 public:
  explicit JsonListReader(const Http::Request& request) : query_(ReadListQuery(request.GetUri().GetQueryFields())) {}

  void Read(const JsonReadContext& context, ResourcePage& page) override {
    page.single = false;
    page.resources.clear();
    // A limit of -1 selects the whole collection; page.next is then left untouched.
    if (query_.limit == -1) {
      Scheme::ReadCollectionResources(*context.archiver, context.path, query_.orderBy, context.showDeleted,
                                      context.showChanges, SliceId(context), page.resources);
      return;
    }
    PageOffset cursor = DecodePageCursor(query_.after);
    Scheme::ReadCollectionPage(*context.archiver, context.path, query_.orderBy, context.showDeleted,
                               context.showChanges, SliceId(context), query_.limit, cursor, page.resources);
    // Built from the same cursor that was handed to the page read, so this call has to stay after
    // it.
    page.next = BuildNextPageLink(cursor, query_.limitText, query_.orderBy, context.showDeleted, context.showChanges);
  }

 private:
  ListQuery query_;
};

// Takes the list reader's constructor but not its Read: query_ is not consulted, and every level
// is read whole in listing order.
class RecursiveJsonTreeReader final : public JsonListReader {
 public:
  using JsonListReader::JsonListReader;

  void Read(const JsonReadContext& context, ResourcePage& page) override {
    page.single = false;
    page.resources = Tree(context, context.path);
  }

 private:
  // Returns the objects at path with their sub-collections filled in, depth first. The recursion
  // ends at objects without collection links and at empty collections.
  static Resources Tree(const JsonReadContext& context, const std::string& path) {
    Resources children = ReadCollection(context, path);
    SchemeItem member;
    // The scheme is asked once per level, with 1 in the place of an id, and the answer serves for
    // all children whatever their ids.
    context.scheme->GetItemContent(path + "/1", member);
    for (Resource& child : children) {
      // Collections are added while the links are walked: walk a copy.
      const std::vector<Http::Hypermedia::Link> links = child.links;
      for (const Http::Hypermedia::Link& link : links) {
        // Links that the scheme does not list as collections, such as those to other content, are
        // not followed.
        if (member.Collections.count(link.name) == 0) continue;
        Resources grandchildren = Tree(context, ResolveRelativeItemPath(path, LinkPath(link.href)));
        // An empty sub-collection is not added, so the child keeps just its link.
        if (!grandchildren.empty()) child.AddCollection(link.name, grandchildren, true);
      }
    }
    return children;
  }
};

class RecursiveJsonListReader final : public JsonListReader {
 public:
  using JsonListReader::JsonListReader;

  void Read(const JsonReadContext& context, ResourcePage& page) override {
    page.single = false;
    const std::size_t slash = context.path.rfind('/');
    // The last path segment is the collection name to look for at each level: "folders/7/folders"
    // gives "folders", and a path without "/" is taken whole.
    const std::string name = slash == std::string::npos ? context.path : context.path.substr(slash + 1);
    // Flatten appends, so this relies on page.resources arriving empty.
    Flatten(context, name, context.path, std::string(), page.resources);
  }

 private:
  // path is the full path to read, while prefix is the same place relative to context.path and is
  // empty at the top. With "folders" requested, item "a" gives nextPrefix "a/folders", so
  // "folders/a/folders" is read next and its item "b" gets the link "a/folders/b". A branch ends
  // where a read returns no items.
  static void Flatten(const JsonReadContext& context, const std::string& name, const std::string& path,
                      const std::string& prefix, Resources& out) {
    for (Resource& item : ReadCollection(context, path)) {
      item.link = JoinItemPath(prefix, item.link);
      for (Http::Hypermedia::Link& link : item.links) link.href = JoinItemPath(prefix, link.href);
      // Needs the item's link already prefixed, and must run before the item is moved into out.
      const std::string nextPrefix = ResolveRelativeItemPath(LinkPath(item.link), name);
      out.push_back(std::move(item));
      Flatten(context, name, JoinItemPath(context.path, nextPrefix), nextPrefix, out);
    }
  }
};

class JsonBatchReader final : public JsonReader {
 public:
  explicit JsonBatchReader(const Json::Value& body) : body_(body) {}

  void Read(const JsonReadContext& context, ResourcePage& page) override {
    page.single = false;
    // All ids are checked before the first archive read. A repeated id is read and returned again.
    const std::vector<std::string> ids = ReadIds();
    page.resources.clear();
    for (const std::string& id : ids) {
      // Ids are escaped as when the objects were stored, so that no id can
      // reach outside the collection.
      const std::string escaped = Http::EscapeItemId(id);
      const std::string itemPath = context.path + "/" + escaped;
      Resource resource;
      if (escaped.empty()) {
        // No object is stored without an id; the path would name the collection.
        if (context.existingOnly) continue;
        throw Common::Error(Scheme::kErrorObjectNotFound, Common::FormatWithArgument("Item '{0}' not found", itemPath),
                            ERROR_LOCATION_AT("Read", __LINE__));
      }
      // The two reads differ in how they report a missing object: ReadItemResource returns false,
      // which skips the id, while GetJson throws and ends the batch.
      if (context.existingOnly) {
        if (!Scheme::ReadItemResource(*context.archiver, itemPath, context.showDeleted, context.showChanges,
                                      SliceId(context), resource)) {
          continue;
        }
      } else {
        Scheme::GetJson(*context.archiver, itemPath, context.showDeleted, context.showChanges, SliceId(context),
                        resource);
      }
      // The item's links are relative to the item, but the answer is relative to the collection:
      // under id "a", "series" becomes "a/series".
      Scheme::PrefixResourceLinks(escaped + "/", resource);
      page.resources.push_back(std::move(resource));
    }
  }

 private:
  // The ids of a body [{"id": ...}, ...] (null: none); a text, number or
  // boolean "id" is taken as text.
  std::vector<std::string> ReadIds() const {
    std::vector<std::string> ids;
    // A null body passes as valid and skips the loop, giving an empty list.
    bool valid = body_.isNull() || body_.isArray();
    for (Json::ArrayIndex i = 0; valid && body_.isArray() && i < body_.size(); ++i) {
      const Json::Value& element = body_[i];
      // The isObject test comes first because JsonCpp allows isMember only on objects and null.
      if (!element.isObject() || !element.isMember("id")) {
        valid = false;
        break;
      }
      const Json::Value& id = element["id"];
      // An "id" that is null, an array or an object clears valid, which also stops the loop.
      // Accepted values become text, so 12 gives "12" and true gives "true".
      valid = id.isString() || id.isNumeric() || id.isBool();
      if (valid) ids.push_back(id.asString());
    }
    if (!valid) {
      throw Common::Error(
          kErrorInvalidBatchRequest,
          R"(Invalid JSON format for get_by_ids action. Expected format is [{"id": "value"}, {"id": "value"}, ...])",
          ERROR_LOCATION_AT("Read", __LINE__));
    }
    return ids;
  }

  // A copy, so the reader does not depend on the caller's body staying alive.
  Json::Value body_;
};

}  // namespace

// The reader classes are local to this source file, so callers create them through these factories
// and use them as JsonReader.
std::shared_ptr<JsonReader> CreateJsonItemReader() { return std::make_shared<JsonItemReader>(); }
std::shared_ptr<JsonReader> CreateFirstJsonReader() { return std::make_shared<FirstJsonReader>(); }
std::shared_ptr<JsonReader> CreateChunksListReader() { return std::make_shared<ChunksListReader>(); }
std::shared_ptr<JsonReader> CreateJsonListReader(const Http::Request& request) {
  return std::make_shared<JsonListReader>(request);
}
std::shared_ptr<JsonReader> CreateRecursiveJsonTreeReader(const Http::Request& request) {
  return std::make_shared<RecursiveJsonTreeReader>(request);
}
std::shared_ptr<JsonReader> CreateRecursiveJsonListReader(const Http::Request& request) {
  return std::make_shared<RecursiveJsonListReader>(request);
}
std::shared_ptr<JsonReader> CreateJsonBatchReader(const Json::Value& body) {
  return std::make_shared<JsonBatchReader>(body);
}

}  // namespace ArchiveServer::Handlers
