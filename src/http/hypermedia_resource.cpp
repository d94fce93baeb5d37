/*
 * Builds and searches the resource tree: the Add methods append to lists or fill the sub-resource
 * map, and the lookups scan the embedded list in order.
 */
#include "http/hypermedia_resource.h"

#include <utility>

namespace Http::Hypermedia {

void Resource::AddLink(std::string linkName, std::string href) {
  links.push_back(Link{std::move(linkName), std::move(href)});
}

void Resource::AddCollection(std::string collectionName, std::vector<Resource>& resources, bool take) {
  Collection collection{std::move(collectionName), {}};
  if (take) {
    // The new list is still empty, so the swap hands over the items without copying and leaves the
    // caller an empty list.
    collection.resources.swap(resources);
  } else {
    collection.resources = resources;
  }
  collections.push_back(std::move(collection));
}

void Resource::AddSubResource(const std::string& subName, const Resource& resource) {
  // Copies the resource only when the name is new.
  subResources.try_emplace(subName, resource);
}

void Resource::AddEmbedded(const Resource& resource) { embedded.push_back(resource); }

Resource* Resource::FindEmbedded(const std::string& embeddedName) {
  for (Resource& resource : embedded) {
    if (resource.name == embeddedName) return &resource;
  }
  return nullptr;
}

const Resource* Resource::FindEmbedded(const std::string& embeddedName) const {
  for (const Resource& resource : embedded) {
    if (resource.name == embeddedName) return &resource;
  }
  return nullptr;
}

void CopyDeviceSummary(const Json::Value& device, Json::Value& target) {
  // Checked first because a member lookup by name is meant for objects, not for texts or arrays.
  const bool isObject = device.isObject();
  for (const char* member : {"displayName", "id"}) {
    // Overwrites a stale value even when the device lacks the member.
    target[member] = isObject ? device.get(member, Json::Value()) : Json::Value();
  }
}

}  // namespace Http::Hypermedia
