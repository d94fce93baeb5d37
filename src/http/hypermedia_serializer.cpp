/*
 * Writes resource trees, lists and pages as JSON in a flat or a wrapped layout chosen by the
 * version number. The public functions forward to shared templates, which branch on the version
 * and then recurse through the tree with SerializeV1 or SerializeV3. Whether the caller's tree is
 * copied or moved from follows from the constness of the template argument alone. SerializePage
 * adds paging after the list is written, since writing the list may replace the whole document.
 */
#include "http/hypermedia_serializer.h"

#include <json/value.h>

#include <utility>

#include "http/json_type_error.h"

namespace Http::Hypermedia {
namespace {

bool IsFlatVersion(int version) { return version == 1 || version == 2; }
bool IsWrappedVersion(int version) { return version == 3; }

// The writers below take a resource tree as `R&`: a `const Resource` that
// the caller keeps is copied, a `Resource` that the caller gives away has its
// JSON and texts moved into the document (std::move of a const part copies).
template <typename R>
void SerializeV1(R& resource, Json::Value& out) {
  // Tested before anything is written to `out`. Null passes, because the member writes below turn
  // it into an object.
  if (!resource.data.isNull() && !resource.data.isObject()) {
    throw MakeJsonTypeError(ERROR_LOCATION, resource.data.type(), Json::objectValue);
  }
  // Replaces whatever `out` held. An embedded resource named like a sub-resource therefore
  // overwrites it whole, with no members of the first one left behind.
  out = std::move(resource.data);
  for (auto& [subName, sub] : resource.subResources) SerializeV1(sub, out[subName]);
  for (auto& embedded : resource.embedded) SerializeV1(embedded, out[embedded.name]);
  // A new object is needed because the data may have its own "links" of another type, such as [1],
  // which cannot be indexed by name.
  Json::Value& links = out["links"] = Json::Value(Json::objectValue);
  for (auto& link : resource.links) links[link.name] = std::move(link.href);
  out["link"] = std::move(resource.link);
  // Written only when true, so a "deleted" or "modified" member of the data itself stays when the
  // flag is off.
  if (resource.deleted) out["deleted"] = true;
  if (resource.modified) out["modified"] = true;
}

template <typename R>
void SerializeV3(R& resource, Json::Value& out) {
  out = Json::Value(Json::objectValue);
  Json::Value& links = out["links"] = Json::Value(Json::arrayValue);
  for (auto& link : resource.links) {
    Json::Value& entry = links.append(Json::Value(Json::objectValue));
    entry["name"] = std::move(link.name);
    entry["href"] = std::move(link.href);
  }
  // The data is nested under a member of its own, so it may be of any JSON type and cannot clash
  // with the members around it.
  out["item"] = std::move(resource.data);
  out["link"] = std::move(resource.link);
  if (!resource.collections.empty()) {
    // Creates the member as null; the first append makes it an array. If every collection is empty
    // it stays null.
    Json::Value& collections = out["collections"];
    for (auto& collection : resource.collections) {
      if (collection.resources.empty()) continue;
      Json::Value& entry = collections.append(Json::Value(Json::objectValue));
      Json::Value& items = entry["items"] = Json::Value(Json::arrayValue);
      // Appends a null slot and fills it in place, which spares a copy of each finished item.
      for (auto& item : collection.resources) SerializeV3(item, items.append(Json::Value()));
      entry["name"] = std::move(collection.name);
    }
  }
  if (resource.deleted) out["deleted"] = true;
  if (resource.modified) out["modified"] = true;
}

template <typename Resources>
void SerializeResourceList(int version, Resources& resources, Json::Value& out, bool underData) {
  if (IsFlatVersion(version)) {
    // Built apart from `out`, so that data refused halfway through the list leaves the document
    // untouched.
    Json::Value array(Json::arrayValue);
    for (auto& resource : resources) SerializeV1(resource, array.append(Json::Value()));
    if (underData) {
      // Sets one member and keeps the others; `out` must be null or an object here.
      out["data"] = std::move(array);
    } else {
      out = std::move(array);
    }
  } else if (IsWrappedVersion(version)) {
    Json::Value items(Json::arrayValue);
    for (auto& resource : resources) SerializeV3(resource, items.append(Json::Value()));
    // Unlike the flat form under "data", this drops all earlier members.
    out = Json::Value(Json::objectValue);
    out["items"] = std::move(items);
  }
}

template <typename R>
void SerializeOne(int version, R& resource, Json::Value& out) {
  if (IsFlatVersion(version)) {
    SerializeV1(resource, out);
  } else if (IsWrappedVersion(version)) {
    SerializeV3(resource, out);
  }
}

template <typename Page>
void SerializePage(int version, Page& page, Json::Value& out, bool underData) {
  // Without this return an unknown version would still reach the paging line and add "paging" to a
  // document that is already an object.
  if (!IsFlatVersion(version) && !IsWrappedVersion(version)) return;
  // A single page with no resources falls through and is written as an empty list.
  if (page.single && !page.resources.empty()) {
    SerializeOne(version, page.resources.front(), out);
    return;
  }
  SerializeResourceList(version, page.resources, out, underData);
  // A root array has no members, so the next link is skipped there.
  if (!page.next.empty() && out.isObject()) out["paging"]["next"] = std::move(page.next);
}

}  // namespace

void SerializeResource(int version, const Resource& resource, Json::Value& out) {
  // The argument is const, so every std::move in the writers copies.
  SerializeOne(version, resource, out);
}

void SerializeResources(int version, const std::vector<Resource>& resources, Json::Value& out) {
  SerializeResourceList(version, resources, out, true);
}

void SerializeResourcesAsArray(int version, const std::vector<Resource>& resources, Json::Value& out) {
  SerializeResourceList(version, resources, out, false);
}

void SerializeResourcePage(int version, const ResourcePage& page, Json::Value& out) {
  SerializePage(version, page, out, true);
}

void SerializeResourcePage(int version, ResourcePage&& page, Json::Value& out) {
  // A named rvalue reference is an lvalue of non-const type, so Page is deduced as plain
  // ResourcePage and the writers really move.
  SerializePage(version, page, out, true);
}

void SerializeResourcePageAsArray(int version, const ResourcePage& page, Json::Value& out) {
  SerializePage(version, page, out, false);
}

void SerializeResourcePageAsArray(int version, ResourcePage&& page, Json::Value& out) {
  SerializePage(version, page, out, false);
}

}  // namespace Http::Hypermedia
