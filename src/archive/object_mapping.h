// Stores the device's JSON objects, addressed by REST paths, as items of the
// backup a read-write archiver writes: the object's JSON (as received, every
// member included) becomes the properties of the item at the object's
// storage path; binary sub-objects are streams of that item, written through
// the same commands; objects of an indexed collection keep one hard-linked
// entry item per index in step; hard links are made on request. Each stored
// object is answered as a hypermedia resource whose links lead to its
// collections, sub-objects and binary streams.
//
// The functions keep no state and take no locks (each archiver call takes the
// archiver's own); the requests of one archive are run one after another by
// the caller. Failures are thrown as Common::Error; nothing is rolled back,
// but an object's index entries are only touched once every check passed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <json/forwards.h>

#include "archive/archive_scheme.h"
#include "archive/read_write_archiver.h"
#include "common/ustring.h"
#include "http/hypermedia_resource.h"
#include "http/statistics.h"

namespace ArchiveServer {

// The commands of BackupEntity.
enum BackupCommand : std::uint32_t {
  kBackupPut = 0,
  kBackupUpdate = 1,
  kBackupDelete = 2,
  kBackupDeleteStream = 3,  // the reader names the streams to empty
  kBackupComplete = 4,      // completes the item, keeping its properties
  kBackupLink = 5,          // refers to the item of the last backup
};

namespace Scheme {

using Http::Hypermedia::Resource;

inline constexpr std::uint32_t kErrorUnknownCommand = 0x2A00003;
inline constexpr std::uint32_t kErrorEmptyCollection = 0x2A00017;
inline constexpr std::uint32_t kErrorMissingId = 0x2A00016;
inline constexpr std::uint32_t kErrorSubobjectsNotSingle = 0x2A0003F;
inline constexpr std::uint32_t kErrorHardLinkRequest = 0x2A00042;

// The memory a JSON value holds, in the units of the write-task counters.
Http::Statistics::MemorySize EstimateJsonMemory(const Json::Value& value);

// Carries out one command on the item at `path`; `complete` reaches Put and
// Update only. 0x2A00003 "Unknown backup command: {0}" above 5.
void BackupEntity(ReadWriteArchiver& archiver, std::uint32_t command, const Common::UString& path,
                  const std::shared_ptr<DataReader>& reader, bool complete);
// The storage path of a binary or chunks item: its object's item.
std::string GetBinaryItemPath(const SchemeItem& item);
// Writes, updates or empties the streams the reader carries, on the item of
// the binary's object; never completes it.
void BackupBinary(ReadWriteArchiver& archiver, const SchemeItem& item, std::uint32_t command,
                  const std::shared_ptr<DataReader>& reader);

// Stores the object that the resource's data holds at the REST path; on
// return the resource is the answer. An object whose scheme keeps JSON
// sub-objects as items of their own is refused (0x2A0003F).
void PutJson(ReadWriteArchiver& archiver, const std::string& restPath, std::uint32_t command, Resource& resource);

// The escaped id of an object's resource, as it goes into the storage path.
using ItemIdFunction = std::function<std::string(const Resource&)>;
// The id function of the data handlers: Http::GetEscapedItemId of the
// resource's data.
std::string GetEscapedResourceId(const Resource& resource);

// Stores every object of the list in the collection at the REST path, in
// order; the objects stored before a failing one stay stored. Complete on
// more than one object empties the list (the answer holds no objects).
void PutJsonCollection(ReadWriteArchiver& archiver, const std::string& restPath, std::uint32_t command,
                       const ItemIdFunction& getId, std::vector<Resource>& resources);

// Refuses, before anything is stored, a write whose objects a listing could
// not read back: each object a write of `body` at the REST path stores (the
// body for a JSON object item; for a collection or the device the body when
// it is an object, and for a collection each element of an array) must be an
// object or null, and so must each of its members that the scheme moves into
// embedded resources (linked members, object references). Throws 0x2A00016
// as Http::MakeJsonTypeError gives it.
void CheckJsonWrite(const ArchiveScheme& scheme, const std::string& restPath, const SchemeItem& item,
                    const Json::Value& body);

// The common body of PutJson and PutJsonCollection: the object at
// `storagePath`, described by `item`, with links relative to `linkBase`.
void StoreJsonObject(ReadWriteArchiver& archiver, const std::string& storagePath, std::uint32_t command,
                     const std::string& linkBase, Resource& resource, const SchemeItem& item);

// Makes the entry <itemPath>/<id> a hard link to the item that the request
// {"link": "<relative path>/<id>"} names, relative to `itemPath` taken as a
// folder. 0x2A00042 for a request without "link", a link without "/", or one
// that climbs above the archive's item tree.
void HardLink(ReadWriteArchiver& archiver, const std::string& itemPath, const Json::Value& request);

}  // namespace Scheme
}  // namespace ArchiveServer
