// The tree of one JSON answer document: resources with their JSON data, their
// own link, named links, collections, sub-resources and embedded resources,
// and the page of resources that a paged or single read answers. The types
// are plain values: copying a resource copies the whole tree below it, nothing
// is shared between copies. A tree is built by one thread for one answer and
// written in the layout of the request's API version by
// http/hypermedia_serializer.h.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <json/value.h>

namespace Http::Hypermedia {

struct Link {
  // The relation name, e.g. "archives".
  std::string name;
  // The target, usually relative to the request path, e.g. "archives/".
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
  // In the order added.
  std::vector<Collection> collections;
  // Ordered by byte-wise comparison of the names.
  std::map<std::string, Resource> subResources;
  // The member name under which an embedded resource is written.
  std::string name;
  std::vector<Resource> embedded;
  bool deleted = false;
  bool modified = false;

  // Appends a link; a repeated name is kept.
  void AddLink(std::string linkName, std::string href);
  // Appends a collection. With `take` the caller's list is moved into the
  // collection and left empty; otherwise it is copied.
  void AddCollection(std::string collectionName, std::vector<Resource>& resources, bool take);
  // A name already present keeps its resource; the new one is dropped.
  void AddSubResource(const std::string& subName, const Resource& resource);
  // Appends a copy; its `name` is the member it is written under.
  void AddEmbedded(const Resource& resource);
  // The first embedded resource of exactly that name, or null.
  Resource* FindEmbedded(const std::string& embeddedName);
  const Resource* FindEmbedded(const std::string& embeddedName) const;
};

// The answer of a paged or single read.
struct ResourcePage {
  // Set: the page stands for its first resource only, and `next` is ignored.
  bool single = false;
  std::vector<Resource> resources;
  // The link of the following page; empty when there is none.
  std::string next;
};

// Sets target's "displayName" and "id" to the device's members of those names
// (null for a member the device lacks). A target that is null becomes an
// object; a device that is not an object counts as having neither member.
void CopyDeviceSummary(const Json::Value& device, Json::Value& target);

}  // namespace Http::Hypermedia
