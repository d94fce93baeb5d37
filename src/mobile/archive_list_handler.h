// GET "^(/v[0-9]+)?/archives/$": the archives of the login session's
// location as hypermedia resources, on the session's action queue. Query:
// "name" (one archive; a missing one gives an empty list), "fields=name"
// (names only, no archive opened), "ArchiveDir" (a folder of the location),
// "type" / "mobile=true" (archive type filter). The full description opens
// every archive and leaves out those that fail or have no device
// information.
//
// Also the device-info pieces the archive and backup answers share.
#pragma once

#include <memory>
#include <string>

#include "common/optional.h"
#include "common/ustring.h"
#include "http/handler_store.h"
#include "http/hypermedia_resource.h"
#include "http/session.h"

namespace ArchiveServer {
class ReadArchiver;
class Tracer;
}  // namespace ArchiveServer

namespace Http {

std::unique_ptr<Server::RequestHandler> CreateArchiveListHandler(std::shared_ptr<SessionManager> sessionManager);

// base + archive name + "/mobile/device_info/".
std::string MakeDeviceInfoLink(const std::string& base, const std::string& archiveName);

// The device item of the archive's latest backup; false when the archive
// still needs a password for `accessToken` or has no device item.
bool ReadArchiveDeviceResource(Session& session, const Common::UString& archive, const std::string& accessToken,
                               ArchiveServer::Tracer& tracer, Hypermedia::Resource& resource);

// Adds the sub-resource "deviceInfo" ({"id", "displayName"}, own link
// MakeDeviceInfoLink(linkBase, archiveName)) from the archive metadata, else
// (not encrypted) from the cached or the latest backup's device item; false
// when neither knows the device.
bool AddDeviceInfoResource(Session& session, ArchiveServer::ReadArchiver& reader, const std::string& archiveName,
                           bool encrypted, const std::string& linkBase, ArchiveServer::Tracer& tracer,
                           const Core::Optional<Hypermedia::Resource>& cachedDevice, Hypermedia::Resource& target);

}  // namespace Http
