// The changes a posix_dir makes to the file system: one POSIX call each.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>

#include "common/code_page.h"
#include "common/safe_assert.h"
#include "file/file_error.h"
#include "file/posix_dir.h"

// The caller owns the returned file, which is null on failure. The mode, 0644 unless rights are
// given, is filtered by the umask and applies only when open makes the file; an existing file is
// cut to zero length and keeps its bits.
rio_file* posix_dir::Create(const Common::UChar* name, int noLock, const access_rights* rights) {
  std::string path;
  GetPath(path, name);
  posix_file* file = nullptr;
  if (!HasError()) file = Open(path, O_RDWR | O_CREAT | O_TRUNC, noLock, rights ? rights->unixBits : 0644);
  // Only the general open failure is renamed. More telling codes, such as not found for a missing
  // parent directory, pass through unchanged.
  if (LastError().GetCode() == FileErrors::kOpenError) {
    SetFileError(FileErrors::kCreateError, ERROR_LOCATION_AT("Create", 711));
  }
  return file;
}

// An empty path means GetPath could not build one. On success nothing here touches the error
// state, so clearing the error of an earlier call is left to GetPath. This holds for the other
// changes below too.
void posix_dir::Remove(const Common::UChar* name) {
  std::string path;
  GetPath(path, name);
  if (path.empty()) {
    SetFileError(FileErrors::kDeleteError, ERROR_LOCATION_AT("Remove", 807));
  } else if (::unlink(path.c_str()) != 0) {
    // The code passed in is a fallback: MakeFileError gives a more exact one where the errno of
    // the failed call has it, so a missing entry comes out as not found. No other system call may
    // come in between.
    SetLastError(MakeFileError(FileErrors::kDeleteError, path.c_str(), nullptr, ERROR_LOCATION_AT("Remove", 809)));
  }
}

// rmdir takes only an empty directory; one with entries fails with ENOTEMPTY and is reported as a
// delete error.
void posix_dir::RemoveDir(const Common::UChar* name) {
  std::string path;
  GetPath(path, name);
  if (path.empty()) {
    SetFileError(FileErrors::kDeleteError, ERROR_LOCATION_AT("RemoveDir", 856));
  } else if (::rmdir(path.c_str()) != 0) {
    SetLastError(MakeFileError(FileErrors::kDeleteError, path.c_str(), nullptr, ERROR_LOCATION_AT("RemoveDir", 858)));
  }
}

// An existing newName is replaced where POSIX rename allows it. A move to another file system
// fails with EXDEV, as nothing is copied.
void posix_dir::Rename(const Common::UChar* oldName, const Common::UChar* newName) {
  std::string oldPath, newPath;
  GetPath(oldPath, oldName);
  // The second path is built only if the first worked, so the first failure is not followed by
  // more work.
  if (!oldPath.empty()) GetPath(newPath, newName);
  if (oldPath.empty() || newPath.empty()) {
    SetFileError(FileErrors::kRenameError, ERROR_LOCATION_AT("Rename", 822));
  } else if (::rename(oldPath.c_str(), newPath.c_str()) != 0) {
    SetLastError(
        MakeFileError(FileErrors::kRenameError, oldPath.c_str(), newPath.c_str(), ERROR_LOCATION_AT("Rename", 824)));
  }
}

void posix_dir::CreateDir(const Common::UChar* name, const access_rights* rights) {
  std::string path;
  GetPath(path, name);
  if (path.empty()) {
    SetFileError(FileErrors::kCreateError, ERROR_LOCATION_AT("CreateDir", 835));
  } else if (::mkdir(path.c_str(), rights ? rights->unixBits : 0755) != 0) {
    SetLastError(MakeFileError(FileErrors::kCreateError, path.c_str(), nullptr, ERROR_LOCATION_AT("CreateDir", 845)));
  }
}

// The new name comes first here, while link takes the existing path first. The error record keeps
// the order of the parameters: new path, then existing path.
void posix_dir::CreateHardLink(const Common::UChar* newName, const Common::UChar* existingName) {
  std::string newPath, existingPath;
  GetPath(newPath, newName);
  if (newPath.empty()) {
    SetFileError(FileErrors::kCreateError, ERROR_LOCATION_AT("CreateHardLink", 1330));
    return;
  }
  GetPath(existingPath, existingName);
  if (existingPath.empty()) {
    SetFileError(FileErrors::kCreateError, ERROR_LOCATION_AT("CreateHardLink", 1337));
    return;
  }
  if (::link(existingPath.c_str(), newPath.c_str()) != 0) {
    SetLastError(MakeFileError(FileErrors::kCreateError, newPath.c_str(), existingPath.c_str(),
                               ERROR_LOCATION_AT("CreateHardLink", 1342)));
  }
}

// The last two parameters are unnamed and have no effect, since a POSIX link stores nothing but
// its text.
void posix_dir::CreateSymLink(const Common::UChar* newName, const Common::UChar* target, std::uint32_t, std::uint64_t) {
  std::string newPath;
  GetPath(newPath, newName);
  if (newPath.empty()) {
    SetFileError(FileErrors::kCreateError, ERROR_LOCATION_AT("CreateSymLink", 1358));
    return;
  }
  // The target does not go through GetPath: it is stored as given, so "../target" stays relative
  // to the place of the link and need not exist. A null target or a failed conversion ends in a
  // create error.
  std::unique_ptr<char[]> narrowTarget = target ? Common::UnicodeToLocale(target) : nullptr;
  if (!narrowTarget) {
    SetFileError(FileErrors::kCreateError, ERROR_LOCATION_AT("CreateSymLink", 1364));
    return;
  }
  if (::symlink(narrowTarget.get(), newPath.c_str()) != 0) {
    SetLastError(MakeFileError(FileErrors::kCreateError, newPath.c_str(), narrowTarget.get(),
                               ERROR_LOCATION_AT("CreateSymLink", 1369)));
  }
}

// lchown changes a link itself, not what it points to. An id of 0xFFFFFFFF leaves that owner or
// group as it is.
void posix_dir::SetUnixOwner(const Common::UChar* name, std::uint32_t uid, std::uint32_t gid) {
  std::string path;
  GetPath(path, name);
  if (path.empty()) {
    SetFileError(FileErrors::kOpenError, ERROR_LOCATION_AT("SetUnixOwner", 1214));
  } else if (::lchown(path.c_str(), uid, gid) != 0) {
    SetLastError(
        MakeFileError(FileErrors::kAccessDenied, path.c_str(), nullptr, ERROR_LOCATION_AT("SetUnixOwner", 1216)));
  }
}

void posix_dir::SetUnixPermissions(const Common::UChar* name, std::uint32_t mode) {
  std::string path;
  GetPath(path, name);
  if (path.empty()) {
    SetFileError(FileErrors::kOpenError, ERROR_LOCATION_AT("SetUnixPermissions", 1230));
    return;
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    SetLastError(
        MakeFileError(FileErrors::kReadError, path.c_str(), nullptr, ERROR_LOCATION_AT("SetUnixPermissions", 1236)));
    return;
  }
  // chmod follows links, so without this check the mode would land on the target of the link.
  if (S_ISLNK(st.st_mode)) {
    SetLastError(MakePathError(FileErrors::kNotSupported, path.c_str(), ERROR_LOCATION_AT("SetUnixPermissions", 1238)));
    return;
  }
  if (::chmod(path.c_str(), mode) != 0) {
    SetLastError(
        MakeFileError(FileErrors::kAccessDenied, path.c_str(), nullptr, ERROR_LOCATION_AT("SetUnixPermissions", 1240)));
  }
}

void posix_dir::SetAccessRights(const Common::UChar* name, const access_rights* rights) {
  if (!rights) {
    Common::SafeAssertFailed("Access", __FILE__, __LINE__);
    return;
  }
  SetUnixPermissions(name, rights->unixBits);
}

void posix_dir::CreateDeviceNode(const Common::UChar* name, std::uint32_t type, std::uint32_t mode, std::uint32_t major,
                                 std::uint32_t minor) {
  std::string path;
  GetPath(path, name);
  if (path.empty()) {
    SetFileError(FileErrors::kCreateError, ERROR_LOCATION_AT("CreateDeviceNode", 1286));
    return;
  }
  mode_t typeBits;
  switch (type) {
    case kFileTypeRegular: typeBits = S_IFREG; break;
    case kFileTypeCharDevice: typeBits = S_IFCHR; break;
    case kFileTypeBlockDevice: typeBits = S_IFBLK; break;
    case kFileTypeFifo: typeBits = S_IFIFO; break;
    case kFileTypeSocket: typeBits = S_IFSOCK; break;
    default:
      SetLastError(MakePathError(FileErrors::kCreateError, path.c_str(), ERROR_LOCATION_AT("CreateDeviceNode", 1312)));
      return;
  }
  // The type bits come from the type parameter alone: S_IFREG | 0600 with the fifo type becomes
  // S_IFIFO | 0600. The umask then applies to the permission bits.
  const mode_t fullMode = (static_cast<mode_t>(mode) & ~static_cast<mode_t>(S_IFMT)) | typeBits;
  // The device number matters only for character and block devices; mknod ignores it for the other
  // types.
  if (::mknod(path.c_str(), fullMode, makedev(major, minor)) != 0) {
    SetLastError(
        MakeFileError(FileErrors::kCreateError, path.c_str(), nullptr, ERROR_LOCATION_AT("CreateDeviceNode", 1317)));
  }
}
