// The simple VFSs over a root directory object, and the helpers they share.
//
// SimpleVFS is the VFS of a provider's root; SimpleVFS2 the VFS of a location
// inside the provider, given as a path or as a "file:" URI. Both own their
// root directory, hand credentials to the directories they open, name entries
// and directories by URIs (the provider's URI with the path as its query) and
// create the file at their root path.
#pragma once

#include <cstdint>
#include <memory>

#include "common/non_copyable.h"
#include "common/ustring.h"
#include "file/dir.h"
#include "vfs/vfs.h"

namespace FileManagement {

// The separator policy with which entry names are joined to paths.
class PathSeparator : public Common::NonCopyable {
 public:
  virtual ~PathSeparator() = default;
  virtual bool IsPathSeparator(Common::UChar c) = 0;
  virtual Common::UChar GetPathSeparator() = 0;
};

// Asks a directory object of the working directory ('/' on this system).
class OSFilesBasedPathSeparator : public PathSeparator {
 public:
  bool IsPathSeparator(Common::UChar c) override;
  Common::UChar GetPathSeparator() override;
};

// The control request that hands credentials to a directory: the code
// "SPWD" (0x44575053) in the first 64-bit word, then the texts; `path` is
// none for an empty path.
struct CredentialsRequest {
  std::uint64_t code;
  const Common::UChar* userName;
  const Common::UChar* password;
  const Common::UString* path;
};
inline constexpr std::uint64_t kCredentialsRequestCode = MakeIoctlCode("SPWD");

class SimpleVFSBase : public VFS {
 public:
  void SetCredentials(const std::pair<Common::UString, Common::UString>& credentials) override;
  std::unique_ptr<ro_file> CreateFile(bool openExisting) override;
  std::unique_ptr<ro_file> CreateFileUnlocked(bool openExisting) override;
  Common::UString GetEntryUri(i_dir::iterator& entry) override;
  Common::UString GetDirUri(i_dir& directory) override;

 protected:
  Common::UString userName_;
  Common::UString password_;
};

// `directory` is the root directory object; the root that OpenRootDir gives
// is its ".".
std::unique_ptr<VFS> CreateSimpleVFS(std::unique_ptr<i_dir> directory, const Common::UString& uri);
// `uri` is the provider's root URI text, `root` the provider's root directory
// and `location` the path (or "file:" URI) below it.
std::unique_ptr<VFS> CreateSimpleVFS2(const Common::UString& uri, std::unique_ptr<i_dir> root,
                                      const Common::UString& location);

// The URI text with its query replaced; URI errors pass through.
Common::UString ReplaceUriQuery(const Common::UString& uri, const Common::UString& query);
// The directory text, a separator unless it is empty or ends with one, the name.
Common::UString JoinPath(const Common::UString& directory, const Common::UString& name, PathSeparator& separator);
// The directory's full path; a trailing separator is dropped when the path
// names something other than a directory. Empty when there is no path.
Common::UString GetDirPathText(i_dir& directory);
// True when the directory's own entry exists (type 142: and can be listed).
bool DirExists(i_dir& directory);
// Hands the credentials to the directory when a user name is given (or
// `force`); refusals other than "not supported" and 0x40013 are thrown.
void SetDirCredentials(i_dir& directory, const Common::UString& userName, const Common::UString& password,
                       const Common::UString& path, bool force);
// The URI with the iterator's entry name joined to its query. Throws 0x40011
// when the entry has no name.
Common::UString MakeIDByIter(const Common::UString& uri, i_dir::iterator& entry);
// The file at the VFS's root path; `shareFlag` 0 locks it, 1 does not.
std::unique_ptr<ro_file> CreateFile(VFS& vfs, bool openExisting, int shareFlag);

}  // namespace FileManagement
