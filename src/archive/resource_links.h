// How an archived object becomes a hypermedia resource: which members of its
// JSON move into embedded resources of their own (the scheme's "linked"
// members and object references), and which links the resource and its
// embedded resources carry (own link, collections, object references, binary
// sub-objects, linked sub-objects), made relative to a base and followed by
// an optional query. The writing side uses the object id as the base, the
// reading side an empty base.
//
// Every link made here is empty or a relative path ending in "/", followed by
// "?" and the query when the query is not empty. Stateless functions; a
// missing mandatory member is thrown as Common::Error 0x2A0002E.
#pragma once

#include <map>
#include <set>
#include <string>

#include "archive/archive_scheme.h"
#include "http/hypermedia_resource.h"

namespace ArchiveServer::Scheme {

using Http::Hypermedia::Resource;

// Http::GetEscapedItemId of an object; empty for an object without "id" and
// for data that is no object.
std::string GetEscapedObjectId(const Json::Value& data);

// Moves the member `name` of the resource's data into a new embedded resource
// of that name. An absent member raises 0x2A0002E "Json mandatory property
// '{0}' is not found" when mandatory, and is skipped otherwise.
void AddSubObject(const std::string& name, Resource& resource, bool mandatory);

// Sets the resource's data to `source` (which may be the resource's own data,
// copied, or moved in where the caller no longer needs it) and moves its
// linked members, then its object-reference members, into embedded resources.
// With `checkMandatory` a linked member is mandatory when the first binary
// sub-object whose key begins with its name is. Members moved before a failure
// stay moved.
void ExtractSubObjects(Resource& resource, Json::Value source, const SchemeItem& item, bool checkMandatory);

// "show_changes=true" when showChanges is set, otherwise empty.
std::string BuildLinkQuery(bool showDeleted, bool showChanges);
// The link followed by "?" (or "&" when it holds a "?" already) and the
// query; the link unchanged for an empty query.
std::string AppendLinkQuery(const std::string& link, const std::string& query);

// One link per collection, named by its link name, to base/collection/.
void LinkCollections(Resource& resource, const std::string& base, const std::map<std::string, std::string>& collections,
                     const std::string& query);
// Sets the own link to base/ (empty for an empty base), adds the collection
// links, and one link per object reference to the own link; an embedded
// object reference gets the same own link and the collection links too.
void ApplyItemLinks(Resource& resource, const std::string& base, const std::map<std::string, std::string>& collections,
                    const std::set<std::string>& objectRefs, const std::string& query);
// Sets the own link only.
void SetResourceLink(Resource& resource, const std::string& base, const std::string& query);
// Each embedded linked object gets the own link name/ and the resource a link
// of that name to it.
void LinkLinkedObjects(Resource& resource, const std::set<std::string>& linked, const std::string& query);
// One link per binary sub-object to base/key/. A key below a linked member
// hangs on the deepest embedded resource reached, named by the segment that
// follows it; when the linked member is absent the link is left out, or,
// with `checkMandatory` and a mandatory sub-object, 0x2A0002E is raised.
void ApplyBinariesLinks(Resource& resource, const std::string& base, const SchemeItem& item, bool checkMandatory,
                        const std::string& query);

// Puts `prefix` (which should end in "/") before the own link and every link
// of the resource and of its embedded resources, recursively. Sub-resources
// and collections keep their links. An empty prefix changes nothing.
void PrefixResourceLinks(const std::string& prefix, Resource& resource);
// For an object listed under a mapped collection: prefixes every link with
// "../", the mapped path and the escaped id of the object and "/", so that
// the links lead to the object's home collection. Nothing for an empty path.
void PrefixMappedLinks(const std::string& mappedPath, Resource& resource);

}  // namespace ArchiveServer::Scheme
