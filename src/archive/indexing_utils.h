// Indexes of scheme collections: further orderings of a collection's items by
// fields of their JSON objects. Each item of an indexed collection has one
// entry item per index in an index folder beside the collection's folder; the
// entry's last segment is a key built from the item's field values, so that
// entry paths sort in the index's order. A client asks for an order with an
// "order_by" text ("created_time(desc;ToTimeStamp)"), and the collection's
// index whose fields match it is chosen.
//
// Everything here is a pure function; Index objects are immutable once built
// and shared by pointer, so any number of threads may use them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <json/forwards.h>

namespace ArchiveServer {

struct SchemeItem;

// One field of an index, or of a parsed order_by text.
struct IndexField {
  std::string Name;        // member of the item's JSON object
  bool Ascending = true;   // false: descending
  std::string Conversion;  // applied to the value; "ToTimeStamp" or empty
};

// One index of a collection, as the scheme declares it.
struct Index {
  std::string Name;     // also the name of the index folder
  bool Unique = false;  // true: the item id is not appended to the key
  std::vector<IndexField> Fields;
  std::string Collection;  // the collection that declares the index
};

// The indexes of one collection, in the scheme's order.
using IndexingInfo = std::vector<std::shared_ptr<const Index>>;

// The fields of an order_by text: one per ","-separated piece, even an empty
// one, so the result is never empty. "id" is (id, ascending), "id(desc)"
// (id, descending), "t(desc;ToTimeStamp)" (t, descending, ToTimeStamp) and
// "t(ToTimeStamp)" (t, descending, ToTimeStamp).
std::vector<IndexField> ParseOrderBy(const std::string& orderBy);

// The first index whose fields agree with the order_by text pairwise, in
// order and in number: same name, same direction, and the same conversion or
// none requested. Null when none agrees.
std::shared_ptr<const Index> FindIndex(const IndexingInfo& indexes, const std::string& orderBy);

// The entry paths of the item at `storagePath` with the JSON object `object`,
// one per index of `item.Indexes` in order; null when the collection declares
// no indexes. An entry path is the index folder beside the item's collection,
// "/", then the key: ToTimeStamp of every ToTimeStamp field's member (read as
// text; absent: empty) and, unless the index is unique, the item's last
// segment. Fields without a conversion add nothing to the key.
std::shared_ptr<std::vector<std::string>> MakeIndexItemPaths(const std::string& storagePath, const SchemeItem& item,
                                                             const Json::Value& object);

// The key of an ISO 8601 date-time: the instant in UTC as
// "YYYY-MM-DDTHH-MM-SS.mmmZ"; descending keys have every digit replaced by its
// nine's complement, so later instants sort first. A text that is no ISO 8601
// date-time gives the key of 1970-01-01T00:00:00.000Z.
std::string ToTimeStamp(const std::string& value, bool ascending);

// `path` with its last segment replaced by `name` (the name alone when the
// path has no "/").
std::string ReplaceLastSegment(const std::string& path, const std::string& name);

}  // namespace ArchiveServer
