// Local directories: opening, searching the names of their entries, and
// deleting archive files.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/kelvet/engine.h"
#include "platform/kelvet/private_files.h"

using namespace Kelvet;

namespace {

struct DirSearch : remote_dir_search {
  DIR* dir = nullptr;
  std::string path;
  std::string current;
  ~DirSearch() {
    if (dir) ::closedir(dir);
  }
};

// A side file of an archive that is there: the archive is listed for both.
bool IsSideFileOfArchive(const std::string& dir, std::string_view name) {
  for (const char* suffix : kSideFileSuffixes) {
    std::string_view s(suffix);
    if (name.size() <= s.size() || name.substr(name.size() - s.size()) != s) continue;
    struct stat st {};
    std::string base = JoinPath(dir, std::string(name.substr(0, name.size() - s.size())));
    return ::stat(base.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  }
  return false;
}

// Moves to the next entry other than "." and "..": 1, 0 at the end, or a status.
int NextEntry(DirSearch* search) {
  if (!search->dir) return 0;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(search->dir);
    if (!e) return errno ? AR_ERR_IO : 0;
    std::string_view name(e->d_name);
    if (name == "." || name == ".." || IsSideFileOfArchive(search->path, name)) continue;
    search->current.assign(name);
    search->name = search->current.c_str();
    return 1;
  }
}

}  // namespace

namespace Kelvet {
int OpenDirectoryAt(const std::string& path, remote_dir** out) {
  if (!out) return AR_ERR_INVALID;
  *out = nullptr;
  if (path.empty() || path.find('\0') != std::string::npos) return AR_ERR_INVALID;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return AR_ERR_NOT_FOUND;
  auto* dir = new (std::nothrow) remote_dir;
  if (!dir) return AR_ERR_NO_MEMORY;
  dir->path = path;
  *out = dir;
  return AR_OK;
}
}  // namespace Kelvet

int remote_ar_io_open_local_dir(vqn_process* process, const char* path, remote_dir** out) {
  if (!process || !path) return AR_ERR_INVALID;
  return OpenDirectoryAt(path, out);
}

void remote_dir_put(remote_dir* dir) { delete dir; }

int remote_dir_find_first(remote_dir* dir, int flags, remote_dir_search** out) {
  if (!dir || !out || flags != 0) return AR_ERR_INVALID;
  auto* search = new (std::nothrow) DirSearch;
  if (!search) return AR_ERR_NO_MEMORY;
  search->name = "";
  search->path = dir->path;
  search->dir = ::opendir(dir->path.c_str());
  if (!search->dir && errno != ENOENT) {
    delete search;
    return errno == EACCES ? AR_ERR_READONLY : AR_ERR_IO;
  }
  *out = search;
  return NextEntry(search);
}

int remote_dir_find_next(remote_dir* dir, remote_dir_search* search) {
  if (!dir || !search) return AR_ERR_INVALID;
  return NextEntry(static_cast<DirSearch*>(search));
}

void remote_dir_find_close(remote_dir* dir, remote_dir_search* search) {
  (void)dir;
  delete static_cast<DirSearch*>(search);
}

int remote_archive_delete(remote_dir* dir, const char* file_name) {
  if (!dir || !IsPlainFileName(file_name)) return AR_ERR_INVALID;
  std::string path = JoinPath(dir->path, file_name);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? AR_ERR_NOT_FOUND : AR_ERR_IO;
  if (!S_ISREG(st.st_mode)) return AR_ERR_INVALID;
  // Refused while a writer holds the archive; the lock is kept while the files go.
  int lockFd = OpenPrivateFile(path + ".lock", O_RDWR | O_CREAT);
  if (lockFd >= 0 && ::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
    ::close(lockFd);
    return AR_ERR_LOCKED;
  }
  // Connections kept for reopening would hold the deleted file on.
  IdleConnections::Forget(path);
  int status = AR_OK;
  if (::unlink(path.c_str()) != 0) status = errno == ENOENT ? AR_ERR_NOT_FOUND : AR_ERR_IO;
  if (status == AR_OK) {
    // The lock file goes last: it is held until the others are gone.
    for (const char* suffix : kSideFileSuffixes) ::unlink((path + suffix).c_str());
    vqn_log(VQN_LOG_INFO, "Archive '%s' deleted.", path.c_str());
  }
  if (lockFd >= 0) ::close(lockFd);
  return status;
}
