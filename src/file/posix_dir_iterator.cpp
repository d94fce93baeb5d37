/*
 * Walks a directory's entries, or describes a single path, and answers questions about the current
 * entry from a cached lstat result. DoStat fills stat_ and sets statValid_; the stat getters read
 * it only when Examined() is true and give a fallback value otherwise. The converted name and link
 * target are kept until ForgetEntry clears them, which the directory iterator's Next does before
 * it moves. The last error also serves as state: kEndOfFile marks the end, and while an error is
 * stored Next does not move.
 */
#include "file/posix_dir_iterator.h"

#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "common/code_page.h"
#include "file/file_error.h"

namespace {

std::int64_t Milliseconds(const struct timespec& time) {
  // tv_nsec counts forward from tv_sec even before 1970, so -2 s and 500000000 ns give -1500.
  return static_cast<std::int64_t>(time.tv_sec) * 1000 + time.tv_nsec / 1000000;
}

// The file type number of a directory entry's d_type, or -1 when it gives none.
int TypeOfEntry(unsigned char type) {
  switch (type) {
    case DT_FIFO: return kFileTypeFifo;
    case DT_CHR: return kFileTypeCharDevice;
    case DT_DIR: return kFileTypeDirectory;
    case DT_BLK: return kFileTypeBlockDevice;
    case DT_REG: return kFileTypeRegular;
    case DT_LNK: return kFileTypeSymLink;
    case DT_SOCK: return kFileTypeSocket;
    default: return -1;
  }
}

}  // namespace

// ---- posix_stat_iterator ----------------------------------------------------

std::uint32_t posix_stat_iterator::TypeOfMode(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFIFO: return kFileTypeFifo;
    case S_IFCHR: return kFileTypeCharDevice;
    case S_IFDIR: return kFileTypeDirectory;
    case S_IFBLK: return kFileTypeBlockDevice;
    case S_IFLNK: return kFileTypeSymLink;
    case S_IFSOCK: return kFileTypeSocket;
    default: return kFileTypeRegular;
  }
}

void posix_stat_iterator::DoStat(const std::string& path) {
  if (::lstat64(path.c_str(), &stat_) != 0) {
    SetLastError(MakeFileError(FileErrors::kReadError, path.c_str(), nullptr, ERROR_LOCATION_AT("DoStat", 1489)));
    statValid_ = false;
    return;
  }
  ResetLastError();
  statValid_ = true;
  // Only a link leaves its path behind, for ReadSymLink to read the target when first asked.
  if (S_ISLNK(stat_.st_mode)) {
    linkPath_ = path;
    linkState_ = 0;
  }
}

void posix_stat_iterator::ForgetEntry() {
  nameCache_.reset();
  linkCache_.reset();
  statValid_ = false;
  linkPath_.clear();
  linkState_ = 0;
}

const Common::UChar* posix_stat_iterator::GetName() {
  if (!nameCache_) {
    if (const char* name = GetNameUtf8()) nameCache_ = Common::LocaleToUnicode(name);
  }
  return nameCache_.get();
}

file_identifier* posix_stat_iterator::GetID() {
  const char* name = GetNameUtf8();
  if (!name) return nullptr;
  const Common::UChar* wide = GetName();
  try {
    return new the_identifier(wide ? wide : u"", name);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

std::uint64_t posix_stat_iterator::GetSize() { return Examined() ? static_cast<std::uint64_t>(stat_.st_size) : 0; }
std::uint64_t posix_stat_iterator::GetAllocatedSize() {
  // st_blocks counts units of 512 bytes whatever the file system's block size: 8 blocks are 4096
  // bytes.
  return Examined() ? static_cast<std::uint64_t>(stat_.st_blocks) * 512 : 0;
}
std::int64_t posix_stat_iterator::GetModificationTime() { return Examined() ? Milliseconds(stat_.st_mtim) : 0; }
std::int64_t posix_stat_iterator::GetChangeTime() { return Examined() ? Milliseconds(stat_.st_ctim) : 0; }
std::int64_t posix_stat_iterator::GetAccessTime() { return Examined() ? Milliseconds(stat_.st_atim) : 0; }
// User and group 0 are real values (root), so all bits set marks an unknown one here.
std::uint32_t posix_stat_iterator::GetUnixMode() { return Examined() ? stat_.st_mode : 0xFFFFFFFF; }
std::uint32_t posix_stat_iterator::GetUnixUid() { return Examined() ? stat_.st_uid : 0xFFFFFFFF; }
std::uint32_t posix_stat_iterator::GetUnixGid() { return Examined() ? stat_.st_gid : 0xFFFFFFFF; }
std::uint32_t posix_stat_iterator::GetLinkCount() {
  return Examined() ? static_cast<std::uint32_t>(stat_.st_nlink) : 1;
}
// st_rdev is the device that a node stands for, not the one that holds the entry, which is st_dev.
std::uint32_t posix_stat_iterator::GetDeviceMajor() { return Examined() ? major(stat_.st_rdev) : 0; }
std::uint32_t posix_stat_iterator::GetDeviceMinor() { return Examined() ? minor(stat_.st_rdev) : 0; }
std::uint64_t posix_stat_iterator::GetInode() { return Examined() ? stat_.st_ino : 0; }

bool posix_stat_iterator::IsHidden() {
  if (HasError()) return true;
  const char* name = GetNameUtf8();
  return !name || name[0] == '.';
}

const Common::UChar* posix_stat_iterator::ReadSymLink() {
  if (!Examined() || !S_ISLNK(stat_.st_mode)) return nullptr;
  // The state is 0 before the first read, 1 after it and -1 once readlink has failed, so a failure
  // is not retried for this entry and the null linkCache_ is returned.
  if (linkState_ == 0) {
    if (linkPath_.find('/') == std::string::npos) return nullptr;
    char target[4096];
    // readlink writes no terminator, so one byte of the buffer is kept for it; a longer target is
    // cut at 4095 bytes.
    const ssize_t n = ::readlink(linkPath_.c_str(), target, 4095);
    if (n < 1) {
      linkState_ = -1;
      return nullptr;
    }
    target[n] = 0;
    linkCache_ = Common::LocaleToUnicode(target);
    linkState_ = 1;
  }
  return linkCache_.get();
}

// ---- posix_dir_iterator -----------------------------------------------------

posix_dir_iterator::posix_dir_iterator(const std::string& directoryPath, DIR* stream)
    : basePath_(directoryPath.size() == 1 ? directoryPath : directoryPath + "/"), stream_(stream) {
  // Moves to the first entry, so a new iterator needs no Next before use.
  Next();
}

posix_dir_iterator::~posix_dir_iterator() { ::closedir(stream_); }

void posix_dir_iterator::Next() {
  if (HasError()) return;
  ForgetEntry();
  hasCurrent_ = false;
  for (;;) {
    // readdir64 returns null both at the end and on failure. Only errno tells them apart, and the
    // end leaves it unchanged, so it must be zero before each call.
    errno = 0;
    const struct dirent64* entry = ::readdir64(stream_);
    if (!entry) {
      if (errno != 0) {
        SetLastError(MakeFileError(FileErrors::kNotFound, nullptr, nullptr, ERROR_LOCATION_AT("Next", 1746)));
      } else {
        SetFileError(FileErrors::kEndOfFile, ERROR_LOCATION_AT("Next", 1751));
      }
      return;
    }
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    // Kept in the iterator's own buffer: the stream's record is reused.
    currentName_ = entry->d_name;
    currentType_ = entry->d_type;
    hasCurrent_ = true;
    return;
  }
}

const char* posix_dir_iterator::GetNameUtf8() { return hasCurrent_ ? currentName_.c_str() : nullptr; }

void posix_dir_iterator::StatFile() {
  if (HasError()) return;
  if (!hasCurrent_) {
    SetFileError(FileErrors::kReadError, ERROR_LOCATION_AT("StatFile", 1697));
    return;
  }
  DoStat(basePath_ + currentName_);
}

std::uint32_t posix_dir_iterator::GetFileType() {
  // The type in the directory record saves an lstat. DT_UNKNOWN, which some file systems give,
  // yields -1 and falls through to the mode.
  if (!HasError() && hasCurrent_ && !statValid_) {
    const int type = TypeOfEntry(currentType_);
    if (type >= 0) return static_cast<std::uint32_t>(type);
  }
  return Examined() ? TypeOfMode(stat_.st_mode) : 0;
}

// ---- posix_self_iterator ----------------------------------------------------

posix_self_iterator::posix_self_iterator(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  name_ = slash == std::string::npos ? path : path.substr(slash + 1);
  // "/usr/lib" is named "lib"; for "/" nothing follows the slash, so the root is named "/".
  if (name_.empty()) name_ = "/";
  DoStat(path);
}

void posix_self_iterator::Next() {
  // There is only one entry to stand on; an earlier error is kept rather than replaced.
  if (!HasError()) SetFileError(FileErrors::kNotSupported, ERROR_LOCATION_AT("Next", 1771));
}

void posix_self_iterator::StatFile() {
  // The constructor has already examined the path, so there is nothing to do while its result
  // stands.
  if (HasError() || statValid_) return;
  SetFileError(FileErrors::kNotSupported, ERROR_LOCATION_AT("StatFile", 1782));
}

std::uint32_t posix_self_iterator::GetFileType() { return Examined() ? TypeOfMode(stat_.st_mode) : 0; }
