/*
 * Turns the JSON of an archived object into a resource with embedded parts and links.
 * ExtractSubObjects goes first, because the link functions look up the embedded resources it makes
 * and skip or refuse what they do not find. The prefix functions go last, since they rewrite just
 * the links that exist at that moment. All state is in the Resource passed in.
 */
#include "archive/resource_links.h"

#include "archive/archive_errors.h"
#include "archive/item_path_utils.h"
#include "common/safe_assert.h"
#include "common/text_format.h"
#include "http/request_utils.h"

namespace ArchiveServer::Scheme {

namespace {

constexpr char kMandatoryPropertyText[] = "Json mandatory property '{0}' is not found";

// An empty base must not become "/", which would point to the server's root. Base "7" with a query
// gives "7/?show_changes=true"; an empty base gives "?show_changes=true".
std::string SelfLink(const std::string& base, const std::string& query) {
  return AppendLinkQuery(base.empty() ? std::string() : base + "/", query);
}

void PrefixLinks(const std::string& prefix, Resource& resource) {
  // An empty own link becomes the prefix itself, which is how a resource built on an empty base
  // gets its address.
  resource.link = prefix + resource.link;
  for (Http::Hypermedia::Link& link : resource.links) link.href = prefix + link.href;
  for (Resource& embedded : resource.embedded) PrefixLinks(prefix, embedded);
}

}  // namespace

std::string GetEscapedObjectId(const Json::Value& data) {
  return data.isObject() ? Http::GetEscapedItemId(data) : std::string();
}

void AddSubObject(const std::string& name, Resource& resource, bool mandatory) {
  // The type is tested first because isMember may be asked only of an object or null.
  if (resource.data.isObject() && resource.data.isMember(name)) {
    Resource sub;
    sub.name = name;
    resource.data.removeMember(name, &sub.data);
    resource.embedded.push_back(std::move(sub));
    return;
  }
  // Also reached when the data is no object, so a mandatory member is missed there too.
  if (mandatory) {
    throw Common::Error(kErrorItemQuery, Common::FormatWithArgument(kMandatoryPropertyText, name),
                        ERROR_LOCATION_AT("AddSubObject", __LINE__));
  }
}

void ExtractSubObjects(Resource& resource, Json::Value source, const SchemeItem& item, bool checkMandatory) {
  // `source` is a copy of its own, so the caller may pass the resource's own data; the old data is
  // dropped with it on return.
  resource.data.swap(source);
  for (const std::string& name : item.Linked) {
    bool mandatory = false;
    if (checkMandatory) {
      for (const auto& [key, binary] : item.BinarySubobjects) {
        // For the name "cover" and the key "cover/image" the first five characters agree, so this
        // binary's flag decides and the search ends.
        if (key.compare(0, name.size(), name) == 0) {
          mandatory = binary.Mandatory;
          break;
        }
      }
    }
    AddSubObject(name, resource, mandatory);
  }
  // References are optional. A name that is also in Linked has already been moved out and is
  // skipped here.
  for (const std::string& name : item.ObjectRefs) AddSubObject(name, resource, false);
}

std::string BuildLinkQuery(bool /*showDeleted*/, bool showChanges) {
  return showChanges ? std::string("show_changes=true") : std::string();
}

std::string AppendLinkQuery(const std::string& link, const std::string& query) {
  if (query.empty()) return link;
  return link + (link.find('?') != std::string::npos ? "&" : "?") + query;
}

void LinkCollections(Resource& resource, const std::string& base, const std::map<std::string, std::string>& collections,
                     const std::string& query) {
  for (const auto& [linkName, collection] : collections) {
    // The "/" is added before the query, so that the query follows the complete path.
    resource.AddLink(linkName, AppendLinkQuery(JoinItemPath(base, collection + "/"), query));
  }
}

void ApplyItemLinks(Resource& resource, const std::string& base, const std::map<std::string, std::string>& collections,
                    const std::set<std::string>& objectRefs, const std::string& query) {
  const std::string self = SelfLink(base, query);
  resource.link = self;
  LinkCollections(resource, base, collections, query);
  for (const std::string& name : objectRefs) {
    // The link is added even when the reference has no embedded resource.
    resource.AddLink(name, self);
    if (Resource* embedded = resource.FindEmbedded(name)) {
      embedded->link = self;
      LinkCollections(*embedded, base, collections, query);
    }
  }
}

void SetResourceLink(Resource& resource, const std::string& base, const std::string& query) {
  resource.link = SelfLink(base, query);
}

void LinkLinkedObjects(Resource& resource, const std::set<std::string>& linked, const std::string& query) {
  for (const std::string& name : linked) {
    Resource* embedded = resource.FindEmbedded(name);
    if (embedded == nullptr) continue;
    // Relative to the resource itself, with no base in front: "cover" gives "cover/".
    const std::string href = AppendLinkQuery(name + "/", query);
    embedded->link = href;
    resource.AddLink(name, href);
  }
}

void ApplyBinariesLinks(Resource& resource, const std::string& base, const SchemeItem& item, bool checkMandatory,
                        const std::string& query) {
  for (const auto& [key, binary] : item.BinarySubobjects) {
    // A copy, because splitting takes the first segment off it while the whole key is still needed
    // for the link.
    std::string rest = key;
    std::string first = SplitFirstSegment(rest, '/');
    const std::string href = AppendLinkQuery(JoinItemPath(base, key + "/"), query);
    if (rest.empty() || item.Linked.count(first) == 0) {
      resource.AddLink(key, href);
      continue;
    }
    Resource* target = &resource;
    // For "cover/image" the loop steps into the embedded "cover", then looks for "image"; finding
    // none, it stops with `first` as the link name.
    while (Resource* embedded = target->FindEmbedded(first)) {
      target = embedded;
      first = SplitFirstSegment(rest, '/');
    }
    // An unmoved target means that the linked member itself is absent.
    if (target != &resource) {
      target->AddLink(first, href);
    } else if (checkMandatory && binary.Mandatory) {
      throw Common::Error(kErrorItemQuery, Common::FormatWithArgument(kMandatoryPropertyText, first),
                          ERROR_LOCATION_AT("ApplyBinariesLinks", __LINE__));
    }
  }
}

void PrefixResourceLinks(const std::string& prefix, Resource& resource) {
  // Has to come before the check below, which reads the last character.
  if (prefix.empty()) return;
  SAFE_ASSERT(*prefix.rbegin() == '/');
  PrefixLinks(prefix, resource);
}

void PrefixMappedLinks(const std::string& mappedPath, Resource& resource) {
  const std::string& prefix = mappedPath;
  if (prefix.empty()) return;
  SAFE_ASSERT(*prefix.rbegin() == '/');
  // With path "albums/" and escaped id "7" the prefix is "../albums/7/", and "cover/" becomes
  // "../albums/7/cover/". The id is read from the data, so it must still be there.
  PrefixResourceLinks("../" + prefix + GetEscapedObjectId(resource.data) + "/", resource);
}

}  // namespace ArchiveServer::Scheme
