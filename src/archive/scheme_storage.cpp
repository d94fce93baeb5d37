/*
 * Turns the scheme files of a ZIP archive into a map from version number to ArchiveScheme, and
 * loads the download scheme beside it. LoadArchiveSchemes drops a version that cannot be read, and
 * LoadProgramSchemes afterwards turns such a gap into an error. For a single backup,
 * WriteSchemeVersionItem stores the scheme's document as an item and LoadSliceScheme makes a
 * scheme from it again. Results are handed to the caller; no loaded scheme is kept here.
 */
#include "archive/scheme_storage.h"

#include <json/value.h>

#include <algorithm>
#include <cstdlib>

#include "archive/archive_session.h"
#include "archive/data_reader.h"
#include "archive/item_writer.h"
#include "archive/items_reader.h"
#include "common/error.h"
#include "common/error_location.h"

namespace ArchiveServer {

namespace {

constexpr char16_t kHeaderPattern[] = u"v{0}/scheme.json";
constexpr char16_t kIncludePattern[] = u"v{0}/{1}.json";
constexpr char16_t kDownloadSchemeName[] = u"downloads_config/download_scheme_v1.json";

// The decimal number after the first character ("v3" gives 3).
std::uint32_t VersionNumber(const std::string& name) {
  // Must come first: in an empty name the position after the first character lies beyond the
  // terminating zero. A name without digits there also gives 0.
  if (name.empty()) return 0;
  return static_cast<std::uint32_t>(std::strtoul(name.c_str() + 1, nullptr, 10));
}

// The extractor accepts any JSON value as a root, so a header may be a number or an array, on
// which Value::find must not be called. Such a header and a missing key both give null, and the
// caller goes on with that.
Json::Value HeaderMember(const Json::Value& header, const char* key) {
  if (!header.isObject()) return Json::Value();
  const Json::Value* member = header.find(key, key + std::char_traits<char>::length(key));
  return member != nullptr ? *member : Json::Value();
}

Json::Value LoadMergedDocument(const SchemeStorageFileExtractor& files, std::uint32_t version) {
  Json::Value header;
  files.GetJsonFromFile(FormatSchemeFileName(kHeaderPattern, version), header);
  Json::Value merged(Json::objectValue);
  // Keeps "subitems" in the document, as null, when there are no includes. The first include turns
  // it into an object: for version 3, "mobile" puts the content of v3/mobile.json at
  // subitems.mobile.
  merged["subitems"] = Json::Value();
  const Json::Value includes = HeaderMember(header, "includes");
  if (includes.isArray()) {
    for (const Json::Value& include : includes) {
      const std::string name = include.asString();
      Json::Value document;
      files.GetJsonFromFile(FormatSchemeFileName(kIncludePattern, version, name), document);
      merged["subitems"][name] = std::move(document);
    }
  }
  // Only these two header members are carried over; others, such as "includes" itself, are left
  // behind.
  merged["version"] = HeaderMember(header, "version");
  merged["supported"] = HeaderMember(header, "supported");
  return merged;
}

}  // namespace

std::unique_ptr<SchemeStorageFileExtractor> OpenProgramSchemeFiles() {
  return std::make_unique<SchemeStorageFileExtractor>();
}

ArchiveSchemeMap LoadArchiveSchemes(const std::vector<std::string>& versionNames, const SchemeFileOpener& open) {
  ArchiveSchemeMap schemes;
  for (const std::string& name : versionNames) {
    const std::uint32_t version = VersionNumber(name);
    Json::Value merged;
    // Covers opening and reading, so an archive that does not open leaves out every version and
    // the map is empty. Making the scheme is outside, and its errors reach the caller.
    try {
      const std::unique_ptr<SchemeStorageFileExtractor> files = open();
      merged = LoadMergedDocument(*files, version);
    } catch (const Common::Error&) {
      continue;
    }
    schemes.emplace(version, CreateJsonArchiveScheme(merged));
  }
  return schemes;
}

std::shared_ptr<ArchiveScheme> FindArchiveScheme(const ArchiveSchemeMap& schemes, std::uint32_t version) {
  const auto found = schemes.find(version);
  return found != schemes.end() ? found->second : nullptr;
}

std::vector<std::uint32_t> GetArchiveSchemeVersions(const ArchiveSchemeMap& schemes) {
  std::vector<std::uint32_t> versions;
  versions.reserve(schemes.size());
  for (const auto& [version, scheme] : schemes) versions.push_back(version);
  return versions;
}

Json::Value LoadDownloadScheme(const SchemeFileOpener& open) {
  Json::Value document;
  // The extractor is a temporary that lives to the end of this statement, long enough for the
  // parse.
  open()->GetJsonFromFile(kDownloadSchemeName, document);
  return document;
}

const std::vector<std::string>& GetApiVersionNames() {
  static const std::vector<std::string> names = {"v1", "v2", "v3"};
  return names;
}

bool IsServedApiVersion(int version) {
  const std::vector<std::string>& names = GetApiVersionNames();
  // The sign is tested before the cast, which would turn a negative number into a large unsigned
  // one. It also rules out 0, the result of VersionNumber for a name without a number.
  return version > 0 && std::any_of(names.begin(), names.end(), [version](const std::string& name) {
           return VersionNumber(name) == static_cast<std::uint32_t>(version);
         });
}

ProgramSchemes LoadProgramSchemes(const SchemeFileOpener& open) {
  ProgramSchemes schemes;
  schemes.archiveSchemes = LoadArchiveSchemes(GetApiVersionNames(), open);
  schemes.downloadScheme = std::make_shared<const Json::Value>(LoadDownloadScheme(open));
  // The download scheme has been read by now, so an error in reading it comes before any report of
  // a missing version. Of several missing versions, the first in name order is reported.
  for (const std::string& name : GetApiVersionNames()) {
    if (FindArchiveScheme(schemes.archiveSchemes, VersionNumber(name)) == nullptr) {
      throw Common::Error(kErrorItemQuery,
                          "The archive scheme " + name + " is missing or damaged in the program's resources",
                          ERROR_LOCATION_AT("LoadProgramSchemes", __LINE__));
    }
  }
  // A file that holds just "null" parses without an error, so it has to be caught here.
  if (schemes.downloadScheme->isNull()) {
    throw Common::Error(kErrorItemQuery, "The download scheme is missing or empty in the program's resources",
                        ERROR_LOCATION_AT("LoadProgramSchemes", __LINE__));
  }
  return schemes;
}

const Json::Value& GetDownloadScheme(const ProgramSchemes& schemes) { return *schemes.downloadScheme; }

std::shared_ptr<ArchiveScheme> LoadSliceScheme(ArchiveSession& session, std::uint64_t sliceId,
                                               const std::shared_ptr<ArchiveScheme>& defaultScheme) {
  const std::shared_ptr<ItemsReader> reader =
      session.CreateItemsReader(kSchemeVersionItemName, kItemsReaderSingle, PageOffset{}, sliceId, -1, false, false);
  // Without a valid reader the default applies. Once the reader is valid, a missing DataReader is
  // an error instead, so that failure is not hidden behind the default scheme.
  if (reader == nullptr || !reader->IsValid()) return defaultScheme;
  const std::shared_ptr<DataReader> data = reader->CreateReader();
  if (data == nullptr) {
    throw Common::Error(kErrorItemQuery, "Failed to get DataReader for '.version'",
                        ERROR_LOCATION_AT("LoadSliceScheme", __LINE__));
  }
  Json::Value document;
  data->ReadProperties(document);
  return CreateJsonArchiveScheme(document);
}

void WriteSchemeVersionItem(ItemWriter& root, const ArchiveScheme& scheme) {
  const std::unique_ptr<ItemWriter> item = root.AddItem(kSchemeVersionItemName);
  // The whole merged document is stored, in the form that LoadSliceScheme passes to
  // CreateJsonArchiveScheme.
  item->WriteProperties(scheme.GetJson());
  item->Complete();
}

}  // namespace ArchiveServer
