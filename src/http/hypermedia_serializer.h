// Writes hypermedia trees (http/hypermedia_resource.h) into the JSON document
// of an answer, in the layout of the request's API version:
//
// Versions 1 and 2, the flat layout: the resource's data is the object; each
// sub-resource (by name) and then each embedded resource (under its name) is
// a member holding its own flat layout; "links" is an object mapping each link
// name to its href (a repeated name keeps the last href); "link" is the own
// link; "deleted" and "modified" are written only when set. These members
// replace data members of the same name. Collections are not written.
//
// Version 3, the wrapped layout: {"item": data, "link": own link, "links":
// [{"href", "name"}, ...]} plus, when the resource has collections,
// "collections": [{"items": [...], "name"}, ...] listing the non-empty ones
// (null when all are empty), and the two flags when set. Sub-resources and
// embedded resources are not written.
//
// Lists are an array of resources in versions 1 and 2, either under the member
// "data" of the document (other members stay) or as the document itself; in
// version 3 the document becomes {"items": [...]}. A page writes its first
// resource alone when it is single, else its list followed by "paging":
// {"next": next} when it has a next link.
//
// Any other version leaves the document unchanged. Nothing here keeps state.
// The flat layout of data that is neither null nor an object raises
// 0x2A00016 (http/json_type_error.h): such data cannot carry the members.
#pragma once

#include <vector>

#include <json/forwards.h>

#include "http/hypermedia_resource.h"

namespace Http::Hypermedia {

void SerializeResource(int version, const Resource& resource, Json::Value& out);
// Versions 1 and 2 put the array under out["data"].
void SerializeResources(int version, const std::vector<Resource>& resources, Json::Value& out);
// Versions 1 and 2 make out the array itself.
void SerializeResourcesAsArray(int version, const std::vector<Resource>& resources, Json::Value& out);
// Lists as SerializeResources. A single page without any resource is written
// as a list.
void SerializeResourcePage(int version, const ResourcePage& page, Json::Value& out);
// The same, moving the page's JSON and texts into the document instead of
// copying them; the page is left valid but unspecified.
void SerializeResourcePage(int version, ResourcePage&& page, Json::Value& out);
// Lists as SerializeResourcesAsArray. In versions 1 and 2 the root array
// cannot carry the next link, which is then left out.
void SerializeResourcePageAsArray(int version, const ResourcePage& page, Json::Value& out);
// The same, moving as the moving SerializeResourcePage does.
void SerializeResourcePageAsArray(int version, ResourcePage&& page, Json::Value& out);

}  // namespace Http::Hypermedia
