// A small store of values derived from an archive's content (what an
// object's JSON says of its binary, say), so that requests that read the same
// object one after another derive them once. Each value is kept under a key
// with the content version it was read at (ArchiveSession::
// GetContentVersion); it is found only at that same known version, and the
// first value kept at another version drops every older one. At most
// `capacity` values are kept: one more drops them all. Thread-safe.
#pragma once

#include <any>
#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "archive/archive_session.h"
#include "common/mutex.h"

namespace ArchiveServer {

class ContentMemo {
 public:
  explicit ContentMemo(std::size_t capacity = 256) : capacity_(capacity) {}
  ContentMemo(const ContentMemo&) = delete;
  ContentMemo& operator=(const ContentMemo&) = delete;

  // The value of type T kept under `key` at `version`; none when there is no
  // such value (or it is of another type).
  template <typename T>
  [[nodiscard]] std::optional<T> Find(const std::string& key, const ContentVersion& version) {
    Common::MutexLock lock(mutex_);
    if (!(version == version_)) return std::nullopt;
    const auto found = values_.find(key);
    if (found == values_.end()) return std::nullopt;
    if (const T* value = std::any_cast<T>(&found->second)) return *value;
    return std::nullopt;
  }

  // Keeps `value` under `key` as read at `version`; an unknown version keeps
  // nothing.
  void Keep(std::string key, const ContentVersion& version, std::any value);

 private:
  const std::size_t capacity_;
  Common::Mutex mutex_;
  ContentVersion version_ GUARDED_BY(mutex_);
  std::unordered_map<std::string, std::any> values_ GUARDED_BY(mutex_);
};

}  // namespace ArchiveServer
