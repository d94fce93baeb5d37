#include "platform/kelvet/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace Kelvet {

namespace {

// The umask may only take bits away; an older file may have more. A file the
// process does not own keeps its mode.
bool NeedsPrivateMode(const struct stat& st) {
  return (st.st_mode & 07777) != kPrivateFileMode && st.st_uid == ::geteuid();
}

}  // namespace

int OpenPrivateFile(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, kPrivateFileMode);
  if (fd < 0 || (flags & O_ACCMODE) == O_RDONLY) return fd;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && NeedsPrivateMode(st)) (void)::fchmod(fd, kPrivateFileMode);
  return fd;
}

void KeepFilePrivate(const std::string& path, const struct stat& st) {
  if (NeedsPrivateMode(st)) (void)::chmod(path.c_str(), kPrivateFileMode);
}

int CreatePrivateFolders(const std::string& path) {
  std::size_t length = path.size();
  while (length > 1 && path[length - 1] == '/') --length;
  const std::string folder = length == 0 ? std::string(".") : path.substr(0, length);
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  if (errno != ENOENT) return errno;
  const std::size_t slash = folder.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (const int e = CreatePrivateFolders(folder.substr(0, slash))) return e;
  }
  if (::mkdir(folder.c_str(), kPrivateFolderMode) != 0) return errno == EEXIST ? 0 : errno;
  // As for files: the umask may have taken owner bits away.
  if (::chmod(folder.c_str(), kPrivateFolderMode) != 0) return errno;
  return 0;
}

}  // namespace Kelvet
