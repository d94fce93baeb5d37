#include "http/hypermedia_serializer.h"

#include <json/value.h>

#include "http/json_type_error.h"

namespace Http::Hypermedia {
namespace {

bool IsFlatVersion(int version) { return version == 1 || version == 2; }
bool IsWrappedVersion(int version) { return version == 3; }

void SerializeV1(const Resource& resource, Json::Value& out) {
  if (!resource.data.isNull() && !resource.data.isObject()) {
    throw MakeJsonTypeError(ERROR_LOCATION, resource.data.type(), Json::objectValue);
  }
  out = resource.data;
  for (const auto& [subName, sub] : resource.subResources) SerializeV1(sub, out[subName]);
  for (const Resource& embedded : resource.embedded) SerializeV1(embedded, out[embedded.name]);
  Json::Value& links = out["links"] = Json::Value(Json::objectValue);
  for (const Link& link : resource.links) links[link.name] = link.href;
  out["link"] = resource.link;
  if (resource.deleted) out["deleted"] = true;
  if (resource.modified) out["modified"] = true;
}

void SerializeV3(const Resource& resource, Json::Value& out) {
  out = Json::Value(Json::objectValue);
  Json::Value& links = out["links"] = Json::Value(Json::arrayValue);
  for (const Link& link : resource.links) {
    Json::Value& entry = links.append(Json::Value(Json::objectValue));
    entry["name"] = link.name;
    entry["href"] = link.href;
  }
  out["item"] = resource.data;
  out["link"] = resource.link;
  if (!resource.collections.empty()) {
    Json::Value& collections = out["collections"];
    for (const Collection& collection : resource.collections) {
      if (collection.resources.empty()) continue;
      Json::Value& entry = collections.append(Json::Value(Json::objectValue));
      Json::Value& items = entry["items"] = Json::Value(Json::arrayValue);
      for (const Resource& item : collection.resources) SerializeV3(item, items.append(Json::Value()));
      entry["name"] = collection.name;
    }
  }
  if (resource.deleted) out["deleted"] = true;
  if (resource.modified) out["modified"] = true;
}

void SerializeResourceList(int version, const std::vector<Resource>& resources, Json::Value& out, bool underData) {
  if (IsFlatVersion(version)) {
    Json::Value array(Json::arrayValue);
    for (const Resource& resource : resources) SerializeV1(resource, array.append(Json::Value()));
    if (underData) {
      out["data"] = std::move(array);
    } else {
      out = std::move(array);
    }
  } else if (IsWrappedVersion(version)) {
    Json::Value items(Json::arrayValue);
    for (const Resource& resource : resources) SerializeV3(resource, items.append(Json::Value()));
    out = Json::Value(Json::objectValue);
    out["items"] = std::move(items);
  }
}

void SerializePage(int version, const ResourcePage& page, Json::Value& out, bool underData) {
  if (!IsFlatVersion(version) && !IsWrappedVersion(version)) return;
  if (page.single && !page.resources.empty()) {
    SerializeResource(version, page.resources.front(), out);
    return;
  }
  SerializeResourceList(version, page.resources, out, underData);
  if (!page.next.empty() && out.isObject()) out["paging"]["next"] = page.next;
}

}  // namespace

void SerializeResource(int version, const Resource& resource, Json::Value& out) {
  if (IsFlatVersion(version)) {
    SerializeV1(resource, out);
  } else if (IsWrappedVersion(version)) {
    SerializeV3(resource, out);
  }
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

void SerializeResourcePageAsArray(int version, const ResourcePage& page, Json::Value& out) {
  SerializePage(version, page, out, false);
}

}  // namespace Http::Hypermedia
