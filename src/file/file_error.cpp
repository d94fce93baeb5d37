/*
 * Builds the error values of file operations, with the paths attached as fields. MakeFileError
 * belongs straight after the failed system call, since it reads errno, turns some values into
 * library codes and adds the raw number. MakePathError leaves errno out and keeps the given code.
 */
#include "file/file_error.h"

#include <cerrno>

#include "file/file.h"

namespace {

const Common::ErrorFieldKind kOnePath("path,$module", {{"path", Common::ErrorFieldType::Text}});
const Common::ErrorFieldKind kTwoPaths("path1,path2,$module", {{"path1", Common::ErrorFieldType::Text},
                                                               {"path2", Common::ErrorFieldType::Text}});

Common::Error WithPaths(std::uint32_t code, const Common::UChar* text, const char* path1, const char* path2,
                        Common::ErrorLocation location) {
  // A path2 without path1 is dropped, and the error then carries no path fields.
  if (path1 && path2) return Common::Error(code, text, kTwoPaths, {path1, path2}, location);
  if (path1) return Common::Error(code, text, kOnePath, {path1}, location);
  return Common::Error(code, text, location);
}

}  // namespace

Common::Error MakeFileError(std::uint32_t code, const Common::UChar* text, const char* path1, const char* path2,
                            Common::ErrorLocation location) {
  // Copied first, since the calls below may change errno.
  const int error = errno;
  std::uint32_t mapped = 0;
  switch (error) {
    case EPERM:
    case EACCES:
    case ETXTBSY:
      // A lock request can fail with EACCES because another process holds the range, so the lock
      // code is kept.
      if (code != FileErrors::kLockFailed) mapped = FileErrors::kAccessDenied;
      break;
    case ENOENT: mapped = FileErrors::kNotFound; break;
    case ENOMEM: mapped = FileErrors::kOutOfMemory; break;
    case EBUSY:
    case ENODEV:
    case ENOMEDIUM: mapped = FileErrors::kDriveNotReady; break;
    case EEXIST: mapped = FileErrors::kAlreadyExists; break;
    case ENOSPC: mapped = FileErrors::kDiskFull; break;
    case EROFS: mapped = FileErrors::kReadOnly; break;
    case EOPNOTSUPP: mapped = FileErrors::kNotSupported; break;
    default: break;
  }
  // ENOENT turns kOpenError into kNotFound and replaces the caller's text too; EIO has no case, so
  // code and text stay as given.
  if (mapped) {
    code = mapped;
    text = FileErrors::Text(mapped);
  }
  Common::Error result = WithPaths(code, text, path1, path2, location);
  result.AddPosixError(error);
  return result;
}

Common::Error MakeFileError(std::uint32_t code, const char* path1, const char* path2, Common::ErrorLocation location) {
  return MakeFileError(code, FileErrors::Text(code), path1, path2, location);
}

Common::Error MakePathError(std::uint32_t code, const char* path, Common::ErrorLocation location) {
  return WithPaths(code, FileErrors::Text(code), path, nullptr, location);
}
