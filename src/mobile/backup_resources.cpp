/*
 * Turns slices into JSON and links, and client text into slice numbers and list queries. Number
 * parsing rests on ParseDecimal, which takes bare digits and refuses overflow; identifiers add
 * their own range, and query values add leading blanks, one "+" and a maximum. Refused text is
 * thrown as an error whose code tells a bad identifier from a bad query. AddSliceFields and
 * AddBackupLinks write into the same data object and keep what is there, so they may be called in
 * either order.
 */
#include "mobile/backup_resources.h"

#include <json/value.h>

#include <cctype>
#include <charconv>
#include <limits>
#include <string_view>
#include <system_error>
#include <vector>

#include "archive/indexing_utils.h"
#include "http/archive_tracer.h"
#include "http/error_response.h"
#include "http/request_utils.h"
#include "http/uri.h"

namespace Http {
namespace {

constexpr std::uint64_t kMaxSliceId = 0xFFFFFFFF;
constexpr char kBackupIdFormat[] = "Proper format is ...backups/{archive-id}.{slice-id}/. ";

// Callers pass __LINE__, so the error points to the check that failed and not to this helper.
Common::Error IdentifierError(const std::string& text, int line) {
  return Common::Error(kErrorBackupIdentifier, text, ERROR_LOCATION_AT("BackupIdentifierFromString", line));
}

Common::Error QueryError(const std::string& text, int line) {
  return Common::Error(kErrorInvalidQuery, text, ERROR_LOCATION_AT("ListBackupsParams", line));
}

// Digits only, no sign or blank; nothing when the text is not such a number
// or does not fit.
bool ParseDecimal(std::string_view text, std::uint64_t& value) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  // Just digits are left here, so the conversion can fail only by overflow, as for
  // 18446744073709551616, one above the 64-bit maximum. The value is then left as it was.
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  return result.ec == std::errc() && result.ptr == text.data() + text.size();
}

std::uint64_t ParseQueryUInt(const std::string& text, std::uint64_t max) {
  std::string_view rest(text);
  while (!rest.empty() && std::isspace(static_cast<unsigned char>(rest.front()))) rest.remove_prefix(1);
  // The sign is checked before the digits, so "-1" and even "-0" are reported as out of range and
  // not as non-numeric.
  if (!rest.empty() && rest.front() == '-') {
    Common::ThrowError(QueryError("Numeric query value out of range: " + text, __LINE__));
  }
  if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
  std::size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
  // The digits must reach the end of the text: "10x" has 2 of 3 characters, "1 " fails on its
  // trailing blank, and "+" has no digits.
  if (digits == 0 || digits != rest.size()) {
    Common::ThrowError(QueryError("Unexpected non-numeric value in query string: " + text, __LINE__));
  }
  std::uint64_t value = 0;
  // Two limits apply: 64 bits in ParseDecimal and the caller's maximum. 4294967296 passes the
  // first and fails the second for a 32-bit value.
  if (!ParseDecimal(rest, value) || value > max) {
    Common::ThrowError(QueryError("Numeric query value out of range: " + text, __LINE__));
  }
  return value;
}

}  // namespace

void AddSliceFields(const ArchiveServer::SliceInfo& slice, Json::Value& target) {
  if (!target.isObject()) target = Json::Value(Json::objectValue);
  target["creationTime"] = FormatIsoTimeFromSeconds(static_cast<std::time_t>(slice.creationTime));
  // A time of 0 means that there is no commit yet; written out, it would show as a date in 1970.
  if (slice.commitTime != 0) {
    target["commitTime"] = FormatIsoTimeFromSeconds(static_cast<std::time_t>(slice.commitTime));
  }
  target["committed"] = slice.committed;
  // Sizes can pass 32 bits, so they go in as 64-bit values: 5000000000 has to come out whole.
  target["userDataSize"] = Json::UInt64(slice.userDataSize);
  target["compressedSize"] = Json::UInt64(slice.compressedSize);
  target["id"] = Json::UInt64(slice.id);
}

void AddBackupLinks(const std::string& prefix, const std::string& archiveId, std::uint64_t sliceId,
                    Hypermedia::Resource& resource) {
  const std::string slice = std::to_string(sliceId);
  // The prefix must be empty or end in "/", since paths are appended to it directly. From
  // "/backups/t1/", the prefix "../t1.12/" gives a downloads link that resolves to "/downloads/".
  resource.link = prefix;
  resource.AddLink("downloads", prefix + "../../downloads/?archive=" + archiveId + "&slice=" + slice);
  resource.AddLink("device", prefix + "data/mobile/device/");
  resource.AddLink("social-fb", prefix + "data/social-fb/");
  resource.AddLink("web-site", prefix + "data/web-site/");
  resource.AddLink("social-insta", prefix + "data/social-insta/");
  if (!resource.data.isObject()) resource.data = Json::Value(Json::objectValue);
  resource.data["backup"]["id"] = archiveId + "." + slice;
  resource.data["archive"]["id"] = archiveId;
}

void CompleteRequest(const Common::Error& error, ArchiveServer::Tracer& tracer, std::unique_ptr<Response>& response,
                     Async::ActionHandler& handler) {
  // Without a failure the response that the caller has prepared stays as it is.
  if (error.IsFailure()) {
    tracer.TraceError(Common::kTraceError, error, nullptr);
    response = MakeInternalErrorResponse(error);
  }
  // Comes last: once completed, the waiting side may read the response.
  handler.OnComplete(Common::NoError);
}

BackupIdentifier ParseBackupIdentifier(const std::string& text) {
  // The shortest identifier has three characters, such as "a.1".
  if (text.size() < 3) {
    Common::ThrowError(IdentifierError(std::string(kBackupIdFormat) + "Provided string is too small", __LINE__));
  }
  // The first point separates the parts, so "a.b.3" leaves "b.3" as the slice number and is
  // refused.
  const std::size_t point = text.find('.');
  if (point == std::string::npos) {
    Common::ThrowError(IdentifierError(std::string(kBackupIdFormat) + "'.' not found", __LINE__));
  }
  BackupIdentifier id;
  // Decimal only: a hexadecimal or cut-off number would name another backup.
  if (!ParseDecimal(std::string_view(text).substr(point + 1), id.sliceId) || id.sliceId == 0 ||
      id.sliceId > kMaxSliceId) {
    Common::ThrowError(IdentifierError("Bad slice number format or zero", __LINE__));
  }
  id.archiveId = text.substr(0, point);
  // The number is checked first, so ".55" gets as far as this check, while "a..5" has already
  // failed on ".5".
  if (id.archiveId.empty()) Common::ThrowError(IdentifierError("archive name not found", __LINE__));
  return id;
}

std::uint32_t ParseQueryUInt32(const std::string& text) {
  // The cast loses nothing, as larger values were refused.
  return static_cast<std::uint32_t>(ParseQueryUInt(text, std::numeric_limits<std::uint32_t>::max()));
}

std::uint64_t ParseQueryUInt64(const std::string& text) {
  return ParseQueryUInt(text, std::numeric_limits<std::uint64_t>::max());
}

ArchiveServer::SliceQuery ParseListBackupsQuery(const UriQuery& query) {
  ArchiveServer::SliceQuery result;
  std::string value;
  // An empty value, as in "limit=", counts as absent and keeps the default.
  if (query.TryGet("limit", value) && !value.empty()) result.limit = ParseQueryUInt32(value);
  value.clear();
  if (query.TryGet("start", value) && !value.empty()) result.start = ParseQueryUInt64(value);
  value.clear();
  if (query.TryGet("order_by", value) && !value.empty()) {
    const std::vector<ArchiveServer::IndexField> fields = ArchiveServer::ParseOrderBy(value);
    if (fields.empty()) Common::ThrowError(QueryError("Failed to parse ordery_by query parameter", __LINE__));
    // The first field alone decides: "id(asc),name(desc)" is taken as ascending, "name,id" is
    // refused.
    if (fields.front().Name != "id") {
      Common::ThrowError(QueryError("BackupListHandler does not support provided ordering field", __LINE__));
    }
    result.descending = !fields.front().Ascending;
  }
  return result;
}

}  // namespace Http
