// The path prefixes that ZIP entry names lose: the download scheme's
// "excluded_prefixes", longest first, so that the first prefix an entry path
// starts with is the longest one that matches. Read once by the download
// sessions manager and shared by every session.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace Json {
class Value;
}

namespace ArchiveServer {

using ExcludedPrefixes = std::vector<std::string>;

// The texts of the array "excluded_prefixes" of `downloadScheme`, longest
// first; empty when the member is missing or not an array. Elements that are
// not strings are skipped.
std::shared_ptr<const ExcludedPrefixes> ReadExcludedPrefixes(const Json::Value& downloadScheme);

}  // namespace ArchiveServer
