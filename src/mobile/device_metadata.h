// The device an archive belongs to, as the archive metadata records it (meta
// 0 the device's resource id, meta 4 its display name; both readable without
// opening a backup) and as the device item of a backup ("mobile/device/").
#pragma once

#include <cstdint>
#include <memory>

#include <json/value.h>

#include "archive/archive_session.h"
#include "http/hypermedia_resource.h"

namespace ArchiveServer {
class ReadArchiver;
class UnencryptedReadArchiver;
class ReadWriteArchiver;
}  // namespace ArchiveServer

namespace Http {

// The device item of the backup (kNoSliceId: the latest); false when the
// backup has none.
bool GetDeviceItem(ArchiveServer::ReadArchiver& archiver, std::uint64_t sliceId, Hypermedia::Resource& resource);
// The meta value as a JSON string; false, `value` untouched, when it is empty.
bool GetMetaAsJson(ArchiveServer::UnencryptedReadArchiver& archiver, ArchiveServer::MetaId id, Json::Value& value);
// {"id": meta 0, "displayName": meta 4 or null}; false, `out` untouched, when
// meta 0 is empty.
bool GetDeviceInfoFromMeta(ArchiveServer::UnencryptedReadArchiver& archiver, Json::Value& out);
// Writes the item's "displayName" (empty when absent or not a text) as meta 4.
void SetDeviceDisplayNameMeta(ArchiveServer::ReadWriteArchiver& archiver, const Json::Value& deviceItem);

}  // namespace Http
