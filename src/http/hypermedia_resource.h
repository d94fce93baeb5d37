// The tree of one JSON answer document: resources with their JSON data, their
// own link, named links, collections, sub-resources and embedded resources.
// The types are plain values: copying a resource copies the whole tree below
// it, nothing is shared between copies. A tree is built by one thread for one
// answer. Writing a tree in the layout of an API version is done elsewhere.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <json/value.h>

namespace Http::Hypermedia {

struct Link {
  std::string name;
  std::string href;

  friend bool operator==(const Link&, const Link&) = default;
};

struct Resource;

struct Collection {
  std::string name;
  std::vector<Resource> resources;
};

struct Resource {
  // The item's own JSON: null or an object.
  Json::Value data;
  // The resource's own href; may be empty.
  std::string link;
  // In the order added; names may repeat.
  std::vector<Link> links;
  std::vector<Collection> collections;
  // Ordered by byte-wise comparison of the names.
  std::map<std::string, Resource> subResources;
  // The member name under which an embedded resource is written.
  std::string name;
  std::vector<Resource> embedded;
  bool deleted = false;
  bool modified = false;

  void AddLink(std::string linkName, std::string href) { links.push_back(Link{std::move(linkName), std::move(href)}); }
  // With `take` the caller's list is moved into the collection and left empty.
  void AddCollection(std::string collectionName, std::vector<Resource>& resources, bool take) {
    Collection collection{std::move(collectionName), {}};
    if (take) {
      collection.resources.swap(resources);
    } else {
      collection.resources = resources;
    }
    collections.push_back(std::move(collection));
  }
  // A name already present keeps its resource; the new one is dropped.
  void AddSubResource(const std::string& subName, const Resource& resource) { subResources.emplace(subName, resource); }
  void AddEmbedded(const Resource& resource) { embedded.push_back(resource); }
  // The first embedded resource of that name, or null.
  Resource* FindEmbedded(const std::string& embeddedName) {
    for (Resource& resource : embedded) {
      if (resource.name == embeddedName) return &resource;
    }
    return nullptr;
  }
  const Resource* FindEmbedded(const std::string& embeddedName) const {
    return const_cast<Resource*>(this)->FindEmbedded(embeddedName);
  }
};

}  // namespace Http::Hypermedia
