// The pieces that the backup routes share: the JSON of a backup (slice), the
// standard links of a backup resource, the backup identifier "<archive>.<n>",
// the query of the backup list, and the completion of an asynchronous
// request. Nothing here keeps state; everything may run on any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "archive/archive_session.h"
#include "common/error.h"
#include "http/async.h"
#include "http/error_response.h"
#include "http/hypermedia_resource.h"
#include "mobile/archive_handler_utils.h"

namespace ArchiveServer {
class Tracer;
}

namespace Http {

class Response;
class UriQuery;

inline constexpr std::uint32_t kErrorBackupIdentifier = 0x2A0004A;

// Sets "creationTime", "commitTime" (only when there is one), "committed",
// "userDataSize", "compressedSize" and "id" of `target` (made an object).
void AddSliceFields(const ArchiveServer::SliceInfo& slice, Json::Value& target);

// Gives `resource` its own link `prefix`, the links "downloads", "device",
// "social-fb", "web-site" and "social-insta" below it, and the data members
// "backup" {"id": "<archive>.<slice>"} and "archive" {"id": archive}.
void AddBackupLinks(const std::string& prefix, const std::string& archiveId, std::uint64_t sliceId,
                    Hypermedia::Resource& resource);

// Finishes an asynchronous request: a failure is traced and answered with its
// error document; the request is then completed without error in any case.
void CompleteRequest(const Common::Error& error, ArchiveServer::Tracer& tracer, std::unique_ptr<Response>& response,
                     Async::ActionHandler& handler);

struct BackupIdentifier {
  std::string archiveId;
  std::uint64_t sliceId = 0;
};

// Parses "<archive>.<slice>": the archive id is the text before the first
// ".", the slice number the rest, plain decimal digits from 1 to 0xFFFFFFFF.
// Throws 0x2A0004A naming what is wrong.
BackupIdentifier ParseBackupIdentifier(const std::string& text);

// Unsigned decimal query values (leading blanks and one "+" allowed). Throw
// 0x2A00019 "Unexpected non-numeric value in query string: <text>" when
// anything else follows the digits (or there are none), and "Numeric query
// value out of range: <text>" for a negative or too large value.
std::uint32_t ParseQueryUInt32(const std::string& text);
std::uint64_t ParseQueryUInt64(const std::string& text);

// The query of the backup list: "limit", "start" and "order_by" (whose first
// field must be "id"; its direction is the order; further fields are
// ignored). Throws 0x2A00019 for a value it cannot take.
ArchiveServer::SliceQuery ParseListBackupsQuery(const UriQuery& query);

}  // namespace Http
