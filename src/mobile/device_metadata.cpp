/*
 * Moves device data between an archive and JSON: whole items through the scheme's reader, single
 * values through the archive's metadata, where an empty string stands for a value that is not set.
 */
#include "mobile/device_metadata.h"

#include <string>

#include "archive/archived_objects.h"
#include "archive/read_archiver.h"
#include "archive/read_write_archiver.h"
#include "common/utf8.h"

namespace Http {

bool GetDeviceItem(ArchiveServer::ReadArchiver& archiver, std::uint64_t sliceId, Hypermedia::Resource& resource) {
  return ArchiveServer::Scheme::ReadDeviceResource(archiver, "mobile/device/", sliceId, resource);
}

bool GetMetaAsJson(ArchiveServer::UnencryptedReadArchiver& archiver, ArchiveServer::MetaId id, Json::Value& value) {
  const Common::UString meta = archiver.GetMeta(id);
  if (meta.empty()) return false;
  value = Common::ConvertToUtf8(meta);
  return true;
}

bool GetDeviceInfoFromMeta(ArchiveServer::UnencryptedReadArchiver& archiver, Json::Value& out) {
  Json::Value device(Json::objectValue);
  // The object is built in a local and moved to `out` at the end, so a failure here leaves the
  // caller's value as it was.
  if (!GetMetaAsJson(archiver, ArchiveServer::MetaId::DeviceId, device["id"])) return false;
  device["displayName"] = Json::Value();
  // The result is ignored on purpose: an empty name leaves the null set just above.
  GetMetaAsJson(archiver, ArchiveServer::MetaId::DisplayName, device["displayName"]);
  out = std::move(device);
  return true;
}

void SetDeviceDisplayNameMeta(ArchiveServer::ReadWriteArchiver& archiver, const Json::Value& deviceItem) {
  // Stays empty unless a text is found, and is written even then, so an item without a name clears
  // the one stored earlier.
  std::string name;
  if (deviceItem.isObject()) {
    const Json::Value& member = deviceItem["displayName"];
    if (member.isString()) name = member.asString();
  }
  archiver.SetMeta(ArchiveServer::MetaId::DisplayName, Common::ConvertFromUtf8(name));
}

}  // namespace Http
