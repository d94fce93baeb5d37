/*
 * Turns an entry given by name, iterator or identifier into an 8-bit path and opens files,
 * subdirectories and iterators on it. The template openers call GetPath first and go on only while
 * HasError() is false, which works because GetPath resets the last error on success. File opens
 * then meet in Open, which readies the descriptor in a fixed order: close-on-exec, lock,
 * truncation. The methods of one object share its last error, so a caller must look at it before
 * the next call replaces it.
 */
#include "file/posix_dir.h"

#include <fcntl.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/code_page.h"
#include "common/module_path.h"
#include "file/file_error.h"
#include "file/file_lock.h"
#include "file/posix_dir_iterator.h"

namespace {

bool AsksForWriting(int flags) { return (flags & (O_WRONLY | O_RDWR)) != 0; }

// Writes beyond a file-size limit then fail with EFBIG instead of ending the
// process; set once, at the first open with write access.
void IgnoreFileSizeSignal() {
  static std::atomic<bool> done{false};
  if (done.exchange(true)) return;
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  ::sigemptyset(&action.sa_mask);
  ::sigaction(SIGXFSZ, &action, nullptr);
}

}  // namespace

bool IsSafeEntryName(const Common::UChar* name) {
  if (!name || !*name) return false;
  // The tests stop at the terminator, so a short name is not read past its end. "." and ".." fail
  // here, while "..a" passes.
  if (name[0] == u'.' && (name[1] == 0 || (name[1] == u'.' && name[2] == 0))) return false;
  for (const Common::UChar* c = name; *c; ++c) {
    if (*c == u'/' || *c == u'\\' || *c < 0x20 || (*c >= 0x7F && *c <= 0x9F)) return false;
  }
  return true;
}

std::unique_ptr<posix_dir> OpenWorkingDir() {
  static char buffer[4096];
  static std::once_flag once;
  // Runs once per process, so a later chdir does not change the answer; if getcwd fails, for
  // instance because the path does not fit the buffer, the root directory is used.
  std::call_once(once, [] {
    std::memset(buffer, 0, sizeof(buffer));
    if (!::getcwd(buffer, sizeof(buffer))) std::strcpy(buffer, "/");
  });
  return std::make_unique<posix_dir>(buffer);
}

posix_dir::posix_dir(std::string path) : path_(std::move(path)) {}

void posix_dir::GetPath(std::string& out, const Common::UChar* name) {
  out.clear();
  // A null name and a failed conversion both leave narrow null and end in the same error.
  std::unique_ptr<char[]> narrow = name ? Common::UnicodeToLocale(name) : nullptr;
  if (!narrow) {
    SetFileError(FileErrors::kOutOfMemory, ERROR_LOCATION_AT("GetPath", 996));
    return;
  }
  out = path_;
  AppendNormalizedPath(out, narrow.get());
  ResetLastError();
}

void posix_dir::GetPath(std::string& out, i_dir::iterator* entry) {
  out.clear();
  auto* typed = dynamic_cast<posix_stat_iterator*>(entry);
  const char* name = typed && !typed->HasError() ? typed->GetNameUtf8() : nullptr;
  if (!name) {
    SetFileError(FileErrors::kOpenError, ERROR_LOCATION_AT("GetPath", 966));
    return;
  }
  out = path_;
  AppendNormalizedPath(out, name);
  ResetLastError();
}

void posix_dir::GetPath(std::string& out, const file_identifier* id) {
  out.clear();
  auto* typed = dynamic_cast<const the_identifier*>(id);
  if (!typed || !typed->Bytes()) {
    SetFileError(FileErrors::kOpenError, ERROR_LOCATION_AT("GetPath", 980));
    return;
  }
  out = path_;
  AppendNormalizedPath(out, typed->Bytes());
  ResetLastError();
}

posix_file* posix_dir::Open(const std::string& path, int flags, int noLock, mode_t permissions) {
  bool truncateLater = false;
  // Truncation waits until the lock is held: O_TRUNC in open(2) would empty a file that another
  // process has locked before the lock is refused here. With no locking asked for, the flag stays
  // and the kernel cuts the file at once.
  if (!noLock && (flags & O_TRUNC)) {
    flags &= ~O_TRUNC;
    truncateLater = true;
  }
  if (AsksForWriting(flags)) IgnoreFileSizeSignal();
  const int fd = GetDescriptor(path.c_str(), flags, permissions);
  if (fd == -1) {
    SetLastError(MakeFileError(FileErrors::kOpenError, path.c_str(), nullptr, ERROR_LOCATION_AT("Open", 572)));
    return nullptr;
  }
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
    SetLastError(MakeFileError(FileErrors::kOpenError, path.c_str(), nullptr, ERROR_LOCATION_AT("Open", 598)));
    LinuxExClose(fd);
    return nullptr;
  }
  if (!noLock) {
    // O_RDONLY asks for a shared lock, O_WRONLY and O_RDWR for an exclusive one. A refusal is
    // reported as kAccessDenied with the lock's own error as its reason.
    Common::Error lockError = DoLockFileHandle(true, fd, AsksForWriting(flags), false, 0, 0);
    if (lockError.IsFailure()) {
      Common::Error denied = MakePathError(FileErrors::kAccessDenied, path.c_str(), ERROR_LOCATION_AT("Open", 609));
      denied.AddReason(lockError);
      SetLastError(std::move(denied));
      LinuxExClose(fd);
      return nullptr;
    }
  }
  auto file = std::make_unique<posix_file>(fd, noLock);
  if (truncateLater) {
    file->Truncate(0);
    if (file->HasError()) {
      Common::Error failed = MakePathError(FileErrors::kOpenError, path.c_str(), ERROR_LOCATION_AT("Open", 623));
      failed.AddReason(file->LastError());
      SetLastError(std::move(failed));
      return nullptr;
    }
  }
  ResetLastError();
  return file.release();
}

// Common path of OpenI, OpenO and OpenIO. None of them passes O_CREAT, so the permissions argument
// 0 has no effect and a missing file makes the open fail.
template <typename Entry>
posix_file* posix_dir::OpenEntryAs(Entry entry, int flags, int noLock) {
  std::string path;
  GetPath(path, entry);
  if (HasError()) return nullptr;
  return Open(path, flags, noLock, 0);
}

ri_file* posix_dir::OpenI(const Common::UChar* name, int noLock) { return OpenEntryAs(name, O_RDONLY, noLock); }
ri_file* posix_dir::OpenI(i_dir::iterator* entry, int noLock) { return OpenEntryAs(entry, O_RDONLY, noLock); }
ri_file* posix_dir::OpenI(const file_identifier* id, int noLock) { return OpenEntryAs(id, O_RDONLY, noLock); }
ro_file* posix_dir::OpenO(const Common::UChar* name, int noLock) { return OpenEntryAs(name, O_WRONLY, noLock); }
ro_file* posix_dir::OpenO(i_dir::iterator* entry, int noLock) { return OpenEntryAs(entry, O_WRONLY, noLock); }
ro_file* posix_dir::OpenO(const file_identifier* id, int noLock) { return OpenEntryAs(id, O_WRONLY, noLock); }
rio_file* posix_dir::OpenIO(const Common::UChar* name, int noLock) { return OpenEntryAs(name, O_RDWR, noLock); }
rio_file* posix_dir::OpenIO(i_dir::iterator* entry, int noLock) { return OpenEntryAs(entry, O_RDWR, noLock); }
rio_file* posix_dir::OpenIO(const file_identifier* id, int noLock) { return OpenEntryAs(id, O_RDWR, noLock); }

posix_file* posix_dir::OpenEntry(const Common::UChar* name, int flags, int noLock, mode_t permissions) {
  // The check comes before GetPath because that resolves ".." and accepts absolute names: "../x"
  // would otherwise leave the directory. A name that passes adds one component, the one O_NOFOLLOW
  // applies to.
  if (!IsSafeEntryName(name)) {
    SetLastError(MakePathError(FileErrors::kOpenError, path_.c_str(), ERROR_LOCATION));
    return nullptr;
  }
  std::string path;
  GetPath(path, name);
  if (HasError()) return nullptr;
  return Open(path, flags | O_NOFOLLOW, noLock, permissions);
}

template <typename Entry>
posix_dir* posix_dir::OpenDirAs(Entry entry) {
  std::string path;
  GetPath(path, entry);
  if (HasError()) return nullptr;
  return new posix_dir(std::move(path));
}

posix_dir* posix_dir::OpenDir(const Common::UChar* name) { return OpenDirAs(name); }
posix_dir* posix_dir::OpenDir(i_dir::iterator* entry) { return OpenDirAs(entry); }
posix_dir* posix_dir::OpenDir(const file_identifier* id) { return OpenDirAs(id); }

// Splits at the last '/': "a/b/c.txt" opens "a/b/" and moves the pointer to "c.txt", and "/x"
// opens "/". The pointer moves only if the directory object was made. Neither name nor *name may
// be null.
posix_dir* posix_dir::OpenDirOfFile(const Common::UChar** name) {
  const Common::UChar* last = nullptr;
  for (const Common::UChar* c = *name; *c; ++c) {
    if (*c == u'/') last = c;
  }
  if (!last) return OpenDir(u".");
  const Common::UString directory(*name, last + 1);
  posix_dir* result = OpenDir(directory.c_str());
  if (result) *name = last + 1;
  return result;
}

posix_dir* posix_dir::OpenSpecialDir(unsigned id) {
  switch (id) {
    case 143: return new posix_dir("/usr/local");
    case 144:
    case 145: {
      const char* home = std::getenv("HOME");
      if (!home || home[0] != '/') {
        SetFileError(FileErrors::kOpenError, ERROR_LOCATION_AT("OpenSpecialDir", 784));
        return nullptr;
      }
      return new posix_dir(home);
    }
    case 149: return new posix_dir("/tmp");
    case 156: return new posix_dir("/var/log");
    default: SetFileError(FileErrors::kNotSupported, ERROR_LOCATION_AT("OpenSpecialDir", 794)); return nullptr;
  }
}

i_dir::iterator* posix_dir::GetIterator() {
  DIR* stream = ::opendir(path_.c_str());
  if (!stream) {
    SetLastError(MakeFileError(FileErrors::kOpenError, path_.c_str(), nullptr, ERROR_LOCATION_AT("GetIterator", 874)));
    return nullptr;
  }
  // The iterator takes over the stream and closes it in its destructor. It reads the first entry
  // at once, so for an empty directory the result is not null, yet already holds kEndOfFile.
  auto* result = new posix_dir_iterator(path_, stream);
  ResetLastError();
  return result;
}

i_dir::iterator* posix_dir::FinishSelfIterator(const std::string& path) {
  auto entry = std::make_unique<posix_self_iterator>(path);
  // The iterator's outcome moves into the directory first; a failed lstat then drops the iterator,
  // and a good one clears any older error.
  SetLastError(entry->TakeError());
  if (HasError()) return nullptr;
  return entry.release();
}

i_dir::iterator* posix_dir::GetIterator(const Common::UChar* name) {
  std::string path;
  GetPath(path, name);
  if (path.empty()) {
    SetFileError(FileErrors::kOpenError, ERROR_LOCATION_AT("GetIterator", 894));
    return nullptr;
  }
  return FinishSelfIterator(path);
}

i_dir::iterator* posix_dir::GetIterator(const file_identifier* id) {
  auto* typed = dynamic_cast<const the_identifier*>(id);
  if (!typed || !typed->Bytes()) {
    SetFileError(FileErrors::kOpenError, ERROR_LOCATION_AT("GetIterator", 916));
    return nullptr;
  }
  std::string path = path_;
  // The identifier's bytes are appended as they are, without normalizing; the root path "/" gets
  // no second separator.
  if (path.size() > 1) path.push_back('/');
  path.append(typed->Bytes());
  return FinishSelfIterator(path);
}

i_dir::iterator* posix_dir::GetSelfIterator() { return FinishSelfIterator(path_); }

const Common::UChar* posix_dir::GetFullPath() {
  // Built at the first call and kept, so the pointer stays valid while this object lives. "/tmp"
  // gives "/tmp/", and "/" stays "/".
  if (!fullPath_) {
    std::string text = path_;
    if (text.size() != 1) text.push_back('/');
    fullPath_ = Common::LocaleToUnicode(text.c_str());
  }
  return fullPath_.get();
}

// Compares the path texts only: 0 for the same directory, 1 if other lies below this one, 2 for
// everything else. With "/usr" here, "/usr/local" gives 1 but "/usrx" gives 2, because a '/' must
// follow the prefix. The root already ends in '/', so "/" against "/usr" gives 1.
int posix_dir::CompareDir(i_dir* other) {
  if (!other) return 2;
  if (other == this) return 0;
  auto* typed = dynamic_cast<posix_dir*>(other);
  if (!typed) return 2;
  const std::string& a = path_;
  const std::string& b = typed->path_;
  if (b.size() >= a.size() && b.compare(0, a.size(), a) == 0 &&
      (a.empty() || a.size() == b.size() || a.back() == '/' || b[a.size()] == '/')) {
    return a.size() == b.size() ? 0 : 1;
  }
  return 2;
}

// Orders by bytes, as strcmp does. A null identifier, or one of another type, counts as empty
// text, so two such compare equal.
int posix_dir::CompareIDs(const file_identifier* a, const file_identifier* b) {
  auto* x = dynamic_cast<const the_identifier*>(a);
  auto* y = dynamic_cast<const the_identifier*>(b);
  const char* left = x && x->Bytes() ? x->Bytes() : "";
  const char* right = y && y->Bytes() ? y->Bytes() : "";
  return std::strcmp(left, right);
}

void posix_dir::GetDriveSize(std::uint64_t& total, std::uint64_t& free, std::uint64_t& available) {
  total = free = available = 0;
  struct statfs64 fs {};
  if (::statfs64(path_.c_str(), &fs) != 0) {
    SetLastError(
        MakeFileError(FileErrors::kReadError, path_.c_str(), nullptr, ERROR_LOCATION_AT("GetDriveSize", 1046)));
    return;
  }
  if (fs.f_bsize == 0) {
    SetLastError(MakePathError(FileErrors::kReadError, path_.c_str(), ERROR_LOCATION_AT("GetDriveSize", 1053)));
    return;
  }
  ResetLastError();
  // Widened to 64 bits before multiplying: 2000000 blocks of 4096 bytes are 8192000000 bytes. The
  // available figure leaves out blocks reserved for privileged users, so it can be smaller than
  // free.
  const std::uint64_t block = static_cast<std::uint64_t>(fs.f_bsize);
  total = block * fs.f_blocks;
  free = block * fs.f_bfree;
  available = block * fs.f_bavail;
}

posix_dir::~posix_dir() {
  // A watched directory must leave the notification service before it is destroyed, or the polling
  // thread could still reach it.
  if (notification_) EnableNotification(nullptr);
}
