// The schemes of the program. "schemes.zip" of the resource archive holds,
// per scheme version N, the header "vN/scheme.json" ("version", "supported",
// "includes": the names of the included files) and the included files
// "vN/<name>.json", each one collection node; and the download scheme
// "downloads_config/download_scheme_v1.json". A version loads into one merged
// document {"subitems": {<name>: <included file>, ...}, "version": ...,
// "supported": ...}, the document of its ArchiveScheme.
//
// The start-up loads every version and the download scheme once, on the main
// thread, before any request is served; afterwards they are only read, by
// many threads, without locks.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <json/forwards.h>

#include "archive/archive_scheme.h"
#include "archive/scheme_storage_file_extractor.h"

namespace ArchiveServer {

class ArchiveSession;
class ItemWriter;

using ArchiveSchemeMap = std::map<std::uint32_t, std::shared_ptr<ArchiveScheme>>;

// Opens the "schemes.zip" to load from; the default reads the program's
// resource archive. Tests hand in archives of their own.
using SchemeFileOpener = std::function<std::unique_ptr<SchemeStorageFileExtractor>()>;
std::unique_ptr<SchemeStorageFileExtractor> OpenProgramSchemeFiles();

// One scheme per version name ("v3" is version 3), each read with a new
// extractor. A version whose files are missing or do not parse is left out
// silently; the other versions still load. A first entry for a version stays.
ArchiveSchemeMap LoadArchiveSchemes(const std::vector<std::string>& versionNames,
                                    const SchemeFileOpener& open = OpenProgramSchemeFiles);
// Null when the version is absent.
std::shared_ptr<ArchiveScheme> FindArchiveScheme(const ArchiveSchemeMap& schemes, std::uint32_t version);
// The versions present, ascending.
std::vector<std::uint32_t> GetArchiveSchemeVersions(const ArchiveSchemeMap& schemes);

// The download scheme document; its errors reach the caller.
Json::Value LoadDownloadScheme(const SchemeFileOpener& open = OpenProgramSchemeFiles);

// What the program loads at start-up and keeps for its whole run: the data
// schemes of API versions 1 to 3 and the download scheme.
struct ProgramSchemes {
  ArchiveSchemeMap archiveSchemes;
  std::shared_ptr<const Json::Value> downloadScheme;
};

// The API versions the program serves: "v1", "v2", "v3".
const std::vector<std::string>& GetApiVersionNames();
// True when `version` is one of GetApiVersionNames, the versions that have a
// scheme; a backup opened under any other version could hold no item.
bool IsServedApiVersion(int version);

// Loads the schemes of GetApiVersionNames and the download scheme. Although a
// version whose files fail to load is only left out of the map, the program
// cannot serve without it: a missing version or download scheme raises
// 0x2A0002E naming what is missing, so that the start-up stops.
ProgramSchemes LoadProgramSchemes(const SchemeFileOpener& open = OpenProgramSchemeFiles);

// The download scheme document kept by `schemes`, by reference.
const Json::Value& GetDownloadScheme(const ProgramSchemes& schemes);

// The ".version" item at the root of every backup keeps, as its properties,
// the complete scheme document the backup was written with, so that a backup
// is read later with its own scheme.
inline constexpr char16_t kSchemeVersionItemName[] = u".version";

// The scheme of backup `sliceId`: made from its ".version" item's document
// (not checked here: a bad document shows when the scheme is used), or
// `defaultScheme` when the backup has no such item. Errors of the readers
// reach the caller.
std::shared_ptr<ArchiveScheme> LoadSliceScheme(ArchiveSession& session, std::uint64_t sliceId,
                                               const std::shared_ptr<ArchiveScheme>& defaultScheme);
// Writes the ".version" item of a new backup through its root writer.
void WriteSchemeVersionItem(ItemWriter& root, const ArchiveScheme& scheme);

}  // namespace ArchiveServer
