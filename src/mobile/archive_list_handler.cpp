/*
 * Lists a location's archives as hypermedia resources, and supplies the device pieces that other
 * answers use too. The handler turns the query into a ListQuery, gets the names, and describes
 * them one at a time, either from the name alone or by opening the archive. The full description
 * can embed the last backup first; the device read there is handed on through an optional, so that
 * the device summary need not read it again. A false result on this path means that the archive is
 * left out, while errors travel as exceptions to the handler's loop.
 */
#include "mobile/archive_list_handler.h"

#include <json/value.h>

#include <string>
#include <utility>
#include <vector>

#include "archive/read_archiver.h"
#include "common/utf8.h"
#include "http/archive_tracer.h"
#include "http/error_response.h"
#include "http/hypermedia_serializer.h"
#include "http/json_response.h"
#include "http/request_handler_utils.h"
#include "http/request_utils.h"
#include "http/session_request_handler.h"
#include "mobile/archive_handler_utils.h"
#include "mobile/backup_resources.h"
#include "mobile/device_metadata.h"

namespace Http {
namespace {

constexpr int kFacility = ArchiveServer::kArchiveTraceFacility;

// The query as parsed. `namesOnly` takes precedence over `type` and `embedDevice`, which only the
// full description looks at. An empty text means that the parameter sets no limit.
struct ListQuery {
  std::string name;
  std::string folder;
  std::string type;
  std::string accessToken;
  bool namesOnly = false;
  bool embedDevice = false;  // "embed=lastBackup.device"
};

// "../backups/<name>" or "../backups/<folder>/<name>".
std::string BackupsBase(const std::string& folder, const std::string& name) {
  // There is no trailing slash, because callers append either "/" for the list of backups or a
  // slice part: folder "f" and name "t1" give "../backups/f/t1", then "../backups/f/t1.7/" for
  // slice 7.
  return folder.empty() ? "../backups/" + name : "../backups/" + folder + "/" + name;
}

Hypermedia::Resource NameOnlyResource(const std::string& folder, const std::string& name) {
  Hypermedia::Resource resource;
  resource.data["id"] = name;
  resource.data["name"] = name;
  resource.link = name;
  const std::string backups = BackupsBase(folder, name) + "/";
  resource.AddLink("backups", backups);
  resource.AddLink("session", name + "/session");
  // The archive is not opened here, so its last slice is unknown and the link leads to the list of
  // backups instead.
  resource.AddLink("lastBackup", backups);
  return resource;
}

// The sub-resource "lastBackup" of an archive's full description: the last
// slice as a backup resource (always reported committed and incremental) and,
// for an archive that is not encrypted, its device item, which is also kept in
// `cachedDevice`. False when an unencrypted archive has no device item.
bool EmbedLastBackup(Session& session, const Common::UString& archive, const std::string& name,
                     const std::string& backupsBase, const ArchiveServer::SliceInfo& last, bool encrypted,
                     ArchiveServer::Tracer& tracer, Hypermedia::Resource& resource,
                     Core::Optional<Hypermedia::Resource>& cachedDevice) {
  tracer.Trace(Common::kTraceInformation, kFacility, "Get device, last version=%s in archive %s",
               FormatIsoTimeFromSeconds(static_cast<std::time_t>(last.creationTime)).c_str(), name.c_str());
  const std::string prefix = backupsBase + "." + std::to_string(last.id) + "/";
  Hypermedia::Resource backup;
  AddSliceFields(last, backup.data);
  // Set after AddSliceFields so that these two values stand whatever the slice fields contain.
  backup.data["committed"] = true;
  backup.data["type"] = "INCREMENTAL";
  AddBackupLinks(prefix, name, last.id, backup);
  // An encrypted archive gets its backup resource without a device: the read below passes an empty
  // access token, so it has nothing to unlock the archive with.
  if (!encrypted) {
    Hypermedia::Resource device;
    if (!ReadArchiveDeviceResource(session, archive, std::string(), tracer, device)) {
      tracer.Trace(Common::kTraceInformation, kFacility, "Device is not found in archive %s.", name.c_str());
      // Returns before anything is added to `resource`; the caller then drops the archive.
      return false;
    }
    const std::string data = prefix + "data/mobile/";
    device.link = data + "device/";
    // For slice 7 of "t1" the first link is "../backups/t1.7/data/mobile/contacts/".
    for (const char* collection : {"contacts", "photos", "calendars", "messages"}) {
      device.AddLink(collection, data + collection + "/");
    }
    backup.AddSubResource("device", device);
    // Kept for AddDeviceInfoResource, which takes only the summary from its data and makes a link
    // of its own.
    cachedDevice = device;
  }
  resource.AddSubResource("lastBackup", backup);
  return true;
}

// The full description of one archive; false when it is left out.
bool DescribeArchive(Session& session, const Common::UString& archive, const ListQuery& query,
                     ArchiveServer::Tracer& tracer, Hypermedia::Resource& resource) {
  const std::string name = WideToAscii(archive);
  tracer.Trace(Common::kTraceInformation, kFacility, "Looking for device in archive %s.", name.c_str());
  resource.data["id"] = name;
  resource.data["name"] = name;
  resource.link = name;
  const std::string backups = BackupsBase(query.folder, name) + "/";
  const std::shared_ptr<ArchiveServer::ReadArchiver> reader = session.GetReadArchiver(archive);
  // The type filter comes before the slice and device reads, so that an archive of another type
  // costs no more than opening it and reading its metadata. The comparison is exact.
  if (!query.type.empty() && Common::ConvertToUtf8(reader->GetMeta(ArchiveServer::MetaId::ArchiveType)) != query.type) {
    return false;
  }
  const bool encrypted = reader->GetEncryptionAlgorithm();
  resource.data["encryption"]["encrypted"] = encrypted;
  resource.AddLink("backups", backups);
  resource.AddLink("session", name + "/session");
  // Stays null unless a last backup is embedded for an unencrypted archive; AddDeviceInfoResource
  // then looks for the device itself.
  Core::Optional<Hypermedia::Resource> cachedDevice;
  ArchiveServer::SliceInfo last;
  // An archive without a slice gets no "lastBackup" at all, neither link nor sub-resource, but can
  // still be listed if its device is known.
  if (reader->FindLastSlice(last)) {
    if (!query.embedDevice) {
      resource.AddLink("lastBackup", backups);
    } else if (!EmbedLastBackup(session, archive, name, BackupsBase(query.folder, name), last, encrypted, tracer,
                                resource, cachedDevice)) {
      return false;
    }
  }
  // The device decides last: without it the archive is left out even though the other fields are
  // already filled in.
  return AddDeviceInfoResource(session, *reader, name, encrypted, std::string(), tracer, cachedDevice, resource);
}

// Answers the list request synchronously. The names are settled first, then each is described on
// its own, so that one archive's failure need not spoil the list.
class ArchiveListHandler final : public Mobile::SessionSyncRequestHandler {
 public:
  explicit ArchiveListHandler(std::shared_ptr<SessionManager> manager)
      : SessionSyncRequestHandler(std::move(manager), "ArchiveListHandler") {}

  using SessionSyncRequestHandler::Handle;

  std::unique_ptr<Response> Handle(Request& request, Session& session, ArchiveServer::Tracer& tracer) override {
    const UriQuery& fields = request.GetUri().GetQueryFields();
    ListQuery query;
    query.name = GetQueryParameter(fields, "name");
    query.folder = GetQueryParameter(fields, "ArchiveDir");
    query.type = GetQueryParameter(fields, "type");
    // Read after "type" and therefore stronger: "type=x&mobile=true" filters for "mobile".
    if (GetQueryParameter(fields, "mobile") == "true") query.type = "mobile";
    query.namesOnly = GetQueryParameter(fields, "fields") == "name";
    query.embedDevice = GetQueryParameter(fields, "embed") == "lastBackup.device";
    query.accessToken = Mobile::GetArchiveAccessToken(request.GetHeaders());
    // An empty name means that none was asked for, so it skips the check that would refuse it. The
    // folder check accepts an empty text itself.
    if ((!query.name.empty() && !IsValidArchiveId(query.name)) || !IsValidArchiveFolder(query.folder)) {
      return MakeInvalidArchiveIdResponse(tracer, ERROR_LOCATION);
    }

    std::vector<Common::UString> names;
    if (!query.name.empty()) {
      // The location is not listed for a single name; whether the archive exists shows only when
      // DescribeArchive opens it.
      names.push_back(NameToWide(query.name));
    } else {
      tracer.Trace(Common::kTraceInformation, kFacility, "Looking for archives");
      names = session.ListArchives(IdToWide(query.folder));
      tracer.Trace(Common::kTraceInformation, kFacility, "%d archive(s) was found", static_cast<int>(names.size()));
    }

    std::vector<Hypermedia::Resource> resources;
    for (const Common::UString& archive : names) {
      if (query.namesOnly) {
        resources.push_back(NameOnlyResource(query.folder, WideToAscii(archive)));
        continue;
      }
      try {
        Hypermedia::Resource resource;
        // The resource is new in each pass, so a description that ends in false leaves nothing
        // behind in the list.
        if (DescribeArchive(session, archive, query, tracer, resource)) resources.push_back(std::move(resource));
      } catch (const Common::Error& error) {
        // Tested before the rethrow below, so that an archive asked for by name which does not
        // exist gives an empty list and not an error. It also covers one that vanishes between
        // listing and opening.
        if (error.Find(kErrorArchiveFileNotFound).IsFailure()) continue;
        // One archive asked for by name reports its failure; a listing leaves
        // the failing archive out.
        if (!query.name.empty()) throw;
        tracer.TraceError(Common::kTraceError, error, "Error has occurred during processing of archive %s",
                          WideToAscii(archive).c_str());
      }
    }
    Json::Value answer;
    Hypermedia::SerializeResources(GetApiVersion(request.GetUri().GetPath().Path), resources, answer);
    return MakeJsonResponse(answer);
  }

  std::uint64_t GetRequestSize(Request& request) override { return GetBodySize(request); }
};

}  // namespace

std::unique_ptr<Server::RequestHandler> CreateArchiveListHandler(std::shared_ptr<SessionManager> sessionManager) {
  return std::make_unique<ArchiveListHandler>(std::move(sessionManager));
}

std::string MakeDeviceInfoLink(const std::string& base, const std::string& archiveName) {
  return base + archiveName + "/mobile/device_info/";
}

bool ReadArchiveDeviceResource(Session& session, const Common::UString& archive, const std::string& accessToken,
                               ArchiveServer::Tracer& tracer, Hypermedia::Resource& resource) {
  bool passwordRequired = false;
  const std::shared_ptr<ArchiveServer::ReadArchiver> reader =
      session.GetUnlockedReadArchiver(archive, accessToken, passwordRequired);
  // The flag and the pointer are both tested, since the reader is dereferenced next. This way out
  // writes no trace line; the callers in this file trace the failure.
  if (passwordRequired || !reader) return false;
  if (!GetDeviceItem(*reader, ArchiveServer::kNoSliceId, resource)) {
    tracer.Trace(Common::kTraceWarning, kFacility, "Device not found.");
    return false;
  }
  return true;
}

// Tries the sources in order of cost: the archive's metadata, then the device read earlier, then
// the device item in the archive. `target` is changed only at the end, so a false result leaves it
// as it was.
bool AddDeviceInfoResource(Session& session, ArchiveServer::ReadArchiver& reader, const std::string& archiveName,
                           bool encrypted, const std::string& linkBase, ArchiveServer::Tracer& tracer,
                           const Core::Optional<Hypermedia::Resource>& cachedDevice, Hypermedia::Resource& target) {
  Hypermedia::Resource info;
  if (!GetDeviceInfoFromMeta(reader, info.data)) {
    // The remaining sources lie in the archive's content, which is not read for an encrypted
    // archive, so the metadata was its only chance.
    if (encrypted) {
      tracer.Trace(Common::kTraceInformation, kFacility, "Device info is not found in archive %s metadata.",
                   archiveName.c_str());
      return false;
    }
    if (cachedDevice.IsNull()) {
      Hypermedia::Resource device;
      // The empty token is enough because encrypted archives have already returned above.
      if (!ReadArchiveDeviceResource(session, reader.GetArchiveId(), std::string(), tracer, device)) {
        tracer.Trace(Common::kTraceInformation, kFacility, "Device is not found in archive %s.", archiveName.c_str());
        return false;
      }
      Hypermedia::CopyDeviceSummary(device.data, info.data);
    } else {
      Hypermedia::CopyDeviceSummary(cachedDevice.Get().data, info.data);
    }
  }
  // The link is the same whichever source supplied the data: base "" and name "t1" give
  // "t1/mobile/device_info/".
  info.link = MakeDeviceInfoLink(linkBase, archiveName);
  target.AddSubResource("deviceInfo", info);
  return true;
}

}  // namespace Http
