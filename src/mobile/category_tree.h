// The category tree of a backup, one level per request, for clients that show
// a backup as folders. The request path after "/tree/" is the archive segment
// (an archive id, optionally "." and a backup number), optionally "mobile",
// then a category and a rest:
//
//   A.3/                     the root: the categories the backup's device
//                            offers ("possibleResources" bits: contacts,
//                            photos, videos, calendars, remainders, messages)
//   A.3/mobile/photos/       a category: its items across every container
//   A.3/mobile/messages/R/   deeper: the items below one container
//
// Each level is {"data": nodes}; a node is the item's JSON with "id" rewritten
// into a path for the next request or for the data route, and "type",
// "icon", "content", "hasChildren" derived from the category. A deeper path
// that names no collection of the backup's scheme is not found (0x2A00045,
// answered 404). Stateless; runs on the caller's thread; archive errors are
// thrown as Common::Error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <json/value.h>

namespace ArchiveServer {
class ReadArchiver;
}

namespace Http {

// The archive segment of a tree path: the text before its first "/" (empty
// without one). A segment that begins with "phm." and holds an "@" with a
// "." after it names the archive between the two.
std::string GetTreeArchiveName(const std::string& treePath);

// Category and rest of a tree path. The category follows the "mobile" segment
// after the archive segment, or the archive segment itself when there is no
// "mobile" segment; the rest is what follows the category, without its
// trailing "/". Both empty at the root.
struct TreeLevel {
  std::string category;
  std::string rest;
};
TreeLevel GetTreeLevel(const std::string& treePath);

// The answer document of one level of backup `slice` (-1: the latest).
// nullopt for a category level whose category is not known (answered with an
// empty body).
std::optional<Json::Value> ReadTreeLevel(ArchiveServer::ReadArchiver& archiver, std::int64_t slice,
                                         const TreeLevel& level, bool showChanges);

}  // namespace Http
