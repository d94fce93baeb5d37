// Reads back what a backup holds as hypermedia resources: one object, the
// device record, a page of a collection (optionally in the order of one of its
// indexes) or a whole collection, each with its JSON, its deleted and modified
// marks, its JSON sub-objects, embedded linked objects and links; and opens
// binary streams of objects for download.
//
// REST paths are UTF-8 texts such as mobile/contacts/C1/contacts/K1; the
// scheme of the slice read maps them onto items. showDeleted and showChanges
// are the listing flags of the request; showChanges also adds the query
// "show_changes=true" to every link. Stateless functions that run on the
// caller's thread; failures are thrown as Common::Error.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "archive/archive_scheme.h"
#include "archive/data_reader.h"
#include "archive/read_archiver.h"
#include "http/hypermedia_resource.h"

namespace ArchiveServer::Scheme {

using Http::Hypermedia::Resource;

inline constexpr std::uint32_t kErrorIndexNotFound = 0x2A00044;
inline constexpr std::uint32_t kErrorObjectNotFound = 0x2A00045;

// The properties of the reader's current item; 0x2A0002E "Failed to get
// DataReader for '{0}'" with `path` when it gives no data reader.
void GetPropertiesFromReader(ItemsReader& reader, const std::string& path, Json::Value& properties);

// Fills the resource from the reader's current item, described by `item`:
// flags, JSON with linked members embedded, links, JSON sub-objects stored as
// items of their own (as sub-resources; a missing mandatory one raises
// 0x2A0002E "Json property '{0}' is not found").
void GetJsonFromArchiveReader(ItemsReader& reader, ReadArchiver& archiver, const SchemeItem& item,
                              std::uint64_t sliceId, bool showDeleted, bool showChanges, Resource& resource);

// The object at the REST path; false when the slice has no such item.
bool ReadItemResource(ReadArchiver& archiver, const std::string& restPath, bool showDeleted, bool showChanges,
                      std::uint64_t sliceId, Resource& resource);
// As ReadItemResource, raising 0x2A00045 "Item '{0}' not found" for no item.
void GetJson(ReadArchiver& archiver, const std::string& restPath, bool showDeleted, bool showChanges,
             std::uint64_t sliceId, Resource& resource);

// The JSON that GetJson gives as the object's data, with the same failures.
// An object without JSON sub-objects of its own and without a mapped path is
// read alone: its stored JSON less the members the scheme embeds, with no
// links and no further reads.
Json::Value GetJsonData(ReadArchiver& archiver, const std::string& restPath, bool showDeleted, std::uint64_t sliceId);

// The device record (own link "/", a link ../<name>/ per top-level
// collection) or the first object below the REST path; false when there is
// nothing.
bool ReadDeviceResource(ReadArchiver& archiver, const std::string& restPath, std::uint64_t sliceId, Resource& resource);

// Up to `limit` objects (any negative limit: all) of the collection at the
// REST path, from `offset`, in the order of the index `orderBy` names
// (0x2A00044 when it names none) or of the collection. On return `offset` names the first
// object of the next page (an empty key when there is none), or is fresh when
// the listing ended before the limit. Each resource's links are relative to
// the collection. Resources made before a failure stay in the list. An item
// without properties is no object: it is traced and left out (of the count
// too), in this listing and in ReadCollectionResources.
void ReadCollectionPage(ReadArchiver& archiver, const std::string& restPath, const std::string& orderBy,
                        bool showDeleted, bool showChanges, std::uint64_t sliceId, std::int32_t limit,
                        PageOffset& offset, std::vector<Resource>& resources);
// Every object of the collection. An `orderBy` that names no index of an
// indexed collection gives an empty list; a collection without indexes
// ignores it.
void ReadCollectionResources(ReadArchiver& archiver, const std::string& restPath, const std::string& orderBy,
                             bool showDeleted, bool showChanges, std::uint64_t sliceId,
                             std::vector<Resource>& resources);

// The stream of a binary or chunks item within `ranges`; `reader` receives the
// items reader the stream depends on, to be kept while the stream is read.
// 0x2A0002E "Item '{0}' is not found" when the object is not in the slice.
std::unique_ptr<InputStream> OpenBinaryStream(ReadArchiver& archiver, const SchemeItem& item, std::uint64_t sliceId,
                                              const StreamRanges& ranges, std::shared_ptr<ItemsReader>& reader,
                                              bool showDeleted);
// The data reader of the binary's object, opened as OpenBinaryStream opens it
// and with the same failures: its GetReadStream(item.StreamId, ranges) gives
// the binary's streams, several from one opening.
std::shared_ptr<DataReader> OpenBinaryData(ReadArchiver& archiver, const SchemeItem& item, std::uint64_t sliceId,
                                           std::shared_ptr<ItemsReader>& reader, bool showDeleted);
// As OpenBinaryStream, but null when the slice holds no such object or the
// object holds no stream for the binary (one never uploaded, whose binary
// route answers 404); every other failure is thrown.
std::unique_ptr<InputStream> OpenStoredBinaryStream(ReadArchiver& archiver, const SchemeItem& item,
                                                    std::uint64_t sliceId, const StreamRanges& ranges,
                                                    std::shared_ptr<ItemsReader>& reader, bool showDeleted);
// The same over a reader already positioned on the object's item.
std::unique_ptr<InputStream> GetBinary(const SchemeItem& item, const StreamRanges& ranges,
                                       const std::shared_ptr<ItemsReader>& reader);

}  // namespace ArchiveServer::Scheme
