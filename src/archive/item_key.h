// Item keys as the engine receives them: the UTF-8 form of an item path. Keys
// that reach the engine from a writer are checked first: no empty key, no
// empty, "." or ".." segment and no 0 byte, so that a key always names one
// place inside the archive's item tree.
#pragma once

#include <string>
#include <string_view>

#include "common/ustring.h"

namespace ArchiveServer {

// True for a key the writers accept.
bool IsValidItemKey(std::string_view key);
// Throws 0x2A00016 "Invalid item path." (with "Item" = the key) unless valid.
void CheckItemKey(std::string_view key);
// The checked UTF-8 key of a UTF-16 path.
std::string ToItemKey(const Common::UString& path);
// The UTF-8 key of a path as it stands, unchecked; a 0 unit stays a 0 byte, so
// a path never reads as a shorter key.
std::string ToKeyBytes(const Common::UString& path);

}  // namespace ArchiveServer
