/*
 * Writes a value under the mutex, first clearing the map if the version differs or a new key finds
 * it full.
 */
#include "archive/content_memo.h"

namespace ArchiveServer {

void ContentMemo::Keep(std::string key, const ContentVersion& version, std::any value) {
  if (!version.known) return;
  Common::MutexLock lock(mutex_);
  if (!(version == version_) || (values_.size() >= capacity_ && values_.count(key) == 0)) {
    values_.clear();
    version_ = version;
  }
  values_.insert_or_assign(std::move(key), std::move(value));
}

}  // namespace ArchiveServer
