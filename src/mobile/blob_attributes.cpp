#include "mobile/blob_attributes.h"

#include <json/value.h>

#include <optional>
#include <vector>

#include "archive/archived_objects.h"
#include "http/content_disposition.h"
#include "http/request_utils.h"

namespace ArchiveServer::Handlers {

namespace {

constexpr char kOctetStream[] = "application/octet-stream";
constexpr char kJpeg[] = "image/jpeg";
constexpr char kMp4[] = "video/mp4";

bool StartsWith(const std::string& text, const std::string& prefix) { return text.starts_with(prefix); }
bool EndsWith(const std::string& text, const std::string& suffix) { return text.ends_with(suffix); }

// The member as text: empty when absent, null or not a scalar.
std::string TextMember(const Json::Value& object, const char* name) {
  if (!object.isObject()) return std::string();
  const Json::Value& member = object[name];
  if (member.isString() || member.isNumeric() || member.isBool()) return member.asString();
  return std::string();
}

// The member as an integer: 0 when absent or not convertible.
int IntMember(const Json::Value& object, const char* name) {
  if (!object.isObject()) return 0;
  const Json::Value& member = object[name];
  return member.isConvertibleTo(Json::intValue) ? member.asInt() : 0;
}

// The JSON of the object that owns the binary at `path`, which ends in
// `suffix`: its data alone, since only a few of its members are wanted.
Json::Value ReadOwner(ReadArchiver& archiver, const std::string& path, const std::string& suffix, bool showDeleted,
                      std::int64_t slice) {
  return Scheme::GetJsonData(archiver, path.substr(0, path.size() - suffix.size()), showDeleted,
                             static_cast<std::uint64_t>(slice));
}

// The display name as it stands, else the creation time up to its first "."
// with "T" and ":" turned into "-", then "-UTC." and the extension.
std::string MediaFileName(const Json::Value& asset, const std::string& extension) {
  const std::string displayName = TextMember(asset, "displayName");
  if (!displayName.empty()) return displayName;
  std::string name = TextMember(asset, "creationTime");
  name = name.substr(0, name.find('.'));
  for (char& c : name) {
    if (c == 'T' || c == ':') c = '-';
  }
  return name + "-UTC." + extension;
}

BlobAttributes SocialAttributes(const std::string& path) {
  if (!EndsWith(path, "/content")) return BlobAttributes{};
  const std::vector<std::string> segments = Http::SplitString(path, '/');
  // "/content" guarantees at least two segments.
  const std::string& id = segments[segments.size() - 2];
  const std::string parent = segments.size() >= 3 ? segments[segments.size() - 3] : std::string();
  if (EndsWith(parent, "photos")) return BlobAttributes{kJpeg, id + ".jpg"};
  if (EndsWith(parent, "videos")) return BlobAttributes{kMp4, id + ".mp4"};
  return BlobAttributes{kOctetStream, id};
}

BlobAttributes AssetAttributes(const Json::Value& asset) {
  switch (IntMember(asset, "kind")) {
    case 1: return BlobAttributes{kJpeg, MediaFileName(asset, "jpg")};
    case 2: return BlobAttributes{kMp4, MediaFileName(asset, "mp4")};
    default: return BlobAttributes{};
  }
}

// An asset's content is read in many ranged pieces, one request each: its
// attributes are derived once per content version and kept in the archiver's
// memo. The version is read before the owner and again after it, so that a
// value read across a commit is never kept under a version it was not read
// at. (A contact's card is read whole, once: it keeps nothing.)
BlobAttributes KeptAssetAttributes(ReadArchiver& archiver, const std::string& path, const std::string& suffix,
                                   bool showDeleted, std::int64_t slice) {
  ContentMemo* memo = archiver.GetContentMemo();
  const ContentVersion version = memo ? archiver.GetContentVersion() : ContentVersion();
  const std::string key = std::to_string(slice) + (showDeleted ? "+" : "-") + path;
  if (version.known) {
    if (std::optional<BlobAttributes> kept = memo->Find<BlobAttributes>(key, version)) return *kept;
  }
  BlobAttributes attributes = AssetAttributes(ReadOwner(archiver, path, suffix, showDeleted, slice));
  if (version.known && archiver.GetContentVersion() == version) memo->Keep(key, version, attributes);
  return attributes;
}

bool IsPrintableAscii(unsigned char byte) { return byte >= 0x20 && byte < 0x7F; }

}  // namespace

BlobAttributes GetBlobAttributes(const std::shared_ptr<ReadArchiver>& archiver, const std::string& path,
                                 bool showDeleted, std::int64_t slice) {
  if (StartsWith(path, "social-fb")) return SocialAttributes(path);
  if (StartsWith(path, "mobile/contacts/")) {
    if (EndsWith(path, "/image/body")) return BlobAttributes{kJpeg, std::string()};
    const std::string vcard = "/vcard/body";
    if (EndsWith(path, vcard)) {
      const Json::Value contact = ReadOwner(*archiver, path, vcard, showDeleted, slice);
      return BlobAttributes{"text/x-vcard", TextMember(contact, "displayName") + ".vcf"};
    }
    return BlobAttributes{};
  }
  if (StartsWith(path, "mobile/photos/")) {
    if (EndsWith(path, "/thumbnail/body")) return BlobAttributes{kJpeg, std::string()};
    const std::string content = "/content/body";
    if (EndsWith(path, content)) return KeptAssetAttributes(*archiver, path, content, showDeleted, slice);
  }
  return BlobAttributes{};
}

std::string MakeContentDisposition(const std::string& fileName) {
  if (fileName.empty()) return "attachment";
  const std::string clean = Http::WithoutControlCharacters(fileName);
  bool plain = true;
  for (const char c : clean) plain = plain && IsPrintableAscii(static_cast<unsigned char>(c));
  std::string value = "attachment; filename=\"" + Http::EscapeQuoted(clean) + "\"";
  if (!plain) value += "; filename*=" + Http::EncodeExtValue(clean);
  return value;
}

}  // namespace ArchiveServer::Handlers
