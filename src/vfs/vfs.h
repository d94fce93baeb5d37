// The virtual file system: file systems named by "avfs:" URIs.
//
// A VFSProvider is a shared, immutable source of file systems, registered
// under its root URI (such as "avfs:/localos"); a VFS is one opened file
// system, owned by whoever opened it and used by one thread at a time. A VFS
// hands out directory objects of the file library (owned by the caller) and
// reports failures by throwing Common::Error.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <utility>

#include "common/non_copyable.h"
#include "common/ustring.h"
#include "file/dir.h"
#include "net/uri_parts.h"

namespace FileManagement {

// The facility of the virtual file system and its one code.
inline constexpr std::uint32_t kErrorSchemeNotSupported = 0x920014;

class VFS {
 public:
  VFS() = default;
  VFS(const VFS&) = delete;
  VFS& operator=(const VFS&) = delete;
  virtual ~VFS() = default;

  // The URI text that names this VFS.
  virtual Common::UString GetUri() = 0;
  // Kept and handed to the directories the VFS opens (first user name, then
  // password).
  virtual void SetCredentials(const std::pair<Common::UString, Common::UString>& credentials) = 0;
  // A new object for the root directory of the VFS.
  virtual std::unique_ptr<i_dir> OpenRootDir() = 0;
  // A directory below the root; an empty path gives the root itself.
  virtual std::unique_ptr<i_dir> OpenDir(const Common::UString& path);
  // The file at the VFS's root path, created (or truncated) or, with
  // `openExisting`, opened; CreateFile locks it for the life of the object.
  virtual std::unique_ptr<ro_file> CreateFile(bool openExisting) = 0;
  virtual std::unique_ptr<ro_file> CreateFileUnlocked(bool openExisting) = 0;
  // The URI of the entry the iterator stands on, and of an opened directory.
  virtual Common::UString GetEntryUri(i_dir::iterator& entry) = 0;
  virtual Common::UString GetDirUri(i_dir& directory) = 0;
  // Adds the names of the VFS's properties as keys with empty values; values
  // already in the map stay.
  virtual void GetProperties(std::map<Common::UString, Common::UString>& properties) = 0;
};

class VFSProvider : public Common::NonCopyable {
 public:
  virtual ~VFSProvider() = default;
  // The VFS of a location inside the provider; empty means its root.
  virtual std::unique_ptr<VFS> OpenVfs(const Common::UString& location) = 0;
  // Checks that the URI belongs to the provider, then as OpenVfs.
  virtual std::unique_ptr<VFS> OpenVfsForUri(const Common::UString& uri) = 0;
  virtual bool AcceptsUri(const Common::UriParts& parts) = 0;
  // The root URI, under which the provider is registered.
  virtual Common::UriParts GetRootUri() = 0;
};

}  // namespace FileManagement
