// The control requests of posix_dir: entry times, the holding device, backup
// and restore of one entry.
#include <sys/stat.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>

#include "file/dir_control_request.h"
#include "file/file_error.h"
#include "file/posix_backup.h"
#include "file/posix_dir.h"
#include "file/posix_restore.h"

namespace {

// Milliseconds as a timeval whose microseconds lie in 0..999999, as utimes
// requires; times before 1970 keep their exact value.
struct timeval ToTimeval(std::int64_t ms) {
  std::int64_t seconds = ms / 1000;
  std::int64_t rest = ms % 1000;
  // Division rounds towards zero, so -1500 gives -1 and -500; the borrow turns that into -2 s and
  // 500 ms, stored as 500000 microseconds.
  if (rest < 0) {
    seconds -= 1;
    rest += 1000;
  }
  struct timeval result {};
  result.tv_sec = static_cast<time_t>(seconds);
  result.tv_usec = static_cast<suseconds_t>(rest * 1000);
  return result;
}

Common::Error SetEntryTimes(posix_dir& directory, const DirSetTimesRequest& request) {
  std::string path;
  directory.GetPath(path, request.name);
  if (directory.HasError()) return directory.TakeError();
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return MakeFileError(FileErrors::kReadError, path.c_str(), nullptr, ERROR_LOCATION_AT("IOCTL", __LINE__));
  }
  // utimes follows symbolic links, so a link is refused here; otherwise its target would get the
  // new times.
  if (S_ISLNK(st.st_mode))
    return MakePathError(FileErrors::kNotSupported, path.c_str(), ERROR_LOCATION_AT("IOCTL", __LINE__));
  const struct timeval times[2] = {ToTimeval(request.accessTime), ToTimeval(request.modificationTime)};
  if (::utimes(path.c_str(), times) != 0) {
    // errno is saved first because building the error may change it.
    const int saved = errno;
    Common::Error error = MakePathError(FileErrors::kWriteError, path.c_str(), ERROR_LOCATION_AT("IOCTL", __LINE__));
    error.AddPosixError(saved);
    return error;
  }
  return Common::NoError;
}

// Asks stat for the device and climbs towards the root while the path is missing or not a
// directory. The trailing '/' makes stat fail with ENOTDIR on a plain file, so that case climbs as
// well.
Common::Error FindDevice(posix_dir& directory, DirDeviceRequest& request) {
  std::string path = directory.Path();
  if (path.size() != 1) path.push_back('/');
  struct stat st {};
  while (::stat(path.c_str(), &st) != 0) {
    // Two characters or fewer leave no parent to try, and this limit keeps size() - 3 below from
    // wrapping. "/x/a/" is cut to "/x/", then to "/".
    if ((errno != ENOTDIR && errno != ENOENT) || path.size() <= 2) {
      return Common::Error(FileErrors::kNotSupported, FileErrors::Text(FileErrors::kNotSupported),
                           ERROR_LOCATION_AT("IOCTL", __LINE__));
    }
    // Up one level: the last component goes, the parent's separator stays.
    const std::size_t slash = path.rfind('/', path.size() - 3);
    path.resize(slash == std::string::npos ? 0 : slash + 1);
  }
  const std::uint64_t device = static_cast<std::uint64_t>(st.st_dev);
  request.fullPath = directory.GetFullPath();
  // Each number is split within the 64 bits: major lies in bits 8 to 19 and from 44 up, minor in
  // bits 0 to 7 and 20 to 43. 0x801 gives major 8 and minor 1.
  request.major = static_cast<std::uint32_t>(((device >> 8) & 0xFFF) | ((device >> 32) & ~std::uint64_t{0xFFF}));
  request.minor = static_cast<std::uint32_t>((device & 0xFF) | ((device >> 12) & ~std::uint64_t{0xFF}));
  return Common::NoError;
}

}  // namespace

void posix_dir::IOCTL(void* request) {
  std::uint64_t code = 0;
  // The code is the first eight bytes of a request and is compared whole, before the cast that
  // depends on it.
  if (request) std::memcpy(&code, request, sizeof code);
  if (code == MakeIoctlCode("STME")) {
    SetLastError(SetEntryTimes(*this, *static_cast<const DirSetTimesRequest*>(request)));
  } else if (code == MakeIoctlCode("GSYP")) {
    SetLastError(FindDevice(*this, *static_cast<DirDeviceRequest*>(request)));
  } else if (code == MakeIoctlCode("BKUP")) {
    const auto& backup = *static_cast<const DirBackupRequest*>(request);
    SetLastError(PosixBackupFile(*this, backup.name, backup.context));
  } else if (code == MakeIoctlCode("RSTR")) {
    const auto& restore = *static_cast<const DirRestoreRequest*>(request);
    SetLastError(PosixRestoreFile(*this, restore.name, restore.context));
  } else {
    i_dir::IOCTL(request);
  }
}
