/*
 * Creates one entry inside a posix_dir and then puts metadata on it, with the latest outcome held
 * in error_. A MayCreate form asks Admits whether the type fits, makes the entry only when it is
 * fresh, and sets type_ only once the entry is there, so type_ also tells the destructor whether
 * there is something to remove. The metadata setters do nothing while error_ is a failure, so the
 * first one that fails stops those after it until ClearError is called.
 */
#include "file/restore_target.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "file/dir_control_request.h"
#include "file/file_error.h"
#include "file/posix_dir.h"

namespace {

Common::Error FileError(std::uint32_t code, Common::ErrorLocation location) {
  return Common::Error(code, FileErrors::Text(code), location);
}

}  // namespace

RestoreTarget::RestoreTarget(posix_dir& dir, const Common::UChar* name, bool privileged)
    : dir_(dir), name_(name), privileged_(privileged) {}

RestoreTarget::~RestoreTarget() {
  // Without this the file would be closed only after the destructor's body, when its name is
  // already gone.
  fileTarget_.reset();
  // With type_ still -1 nothing was created here, so an existing entry that was refused stays. A
  // type clash leaves its failure in error_ as well, so a file already written is removed then
  // too.
  if (type_ != -1 && type_ != static_cast<std::int32_t>(kFileTypeDirectory) && error_.IsFailure()) {
    dir_.Remove(name_);
    // The entry already failed; a failed clean-up adds nothing to report.
    Common::IgnoreError(dir_.TakeError());
  }
}

Common::Error RestoreTarget::SetError(const Common::Error& error) {
  error_ = error;
  return error;
}

// Overwrites error_ even with a success, so a caller that must keep an earlier failure has to test
// error_ first, as ApplyMetadata does.
bool RestoreTarget::TakeDirectoryError() {
  error_ = dir_.TakeError();
  return error_.IsSuccess();
}

bool RestoreTarget::Admits(std::int32_t type, bool& fresh) {
  fresh = type_ == -1;
  if (fresh || type_ == type) return true;
  error_ = FileError(FileErrors::kCorrupted, ERROR_LOCATION_AT("MayCreate", __LINE__));
  return false;
}

bool RestoreTarget::MayCreateDirectory() {
  bool fresh = false;
  if (!Admits(kFileTypeDirectory, fresh)) return false;
  if (!fresh) return true;
  dir_.CreateDir(name_, nullptr);
  // kAlreadyExists is the one failure let through. It must be cleared, or it would switch off the
  // metadata setters.
  if (!TakeDirectoryError() && error_.GetCode() != FileErrors::kAlreadyExists) return false;
  error_ = Common::NoError;
  type_ = kFileTypeDirectory;
  return true;
}

ro_file* RestoreTarget::OpenFile() {
  std::string path;
  dir_.GetPath(path, name_);
  if (!TakeDirectoryError()) return nullptr;
  // O_EXCL makes the open fail if an entry appears after lstat found none. With stat, a symbolic
  // link would be judged by its target instead of being refused.
  int flags = O_RDWR | O_CREAT | O_EXCL;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) {
      error_ = MakePathError(FileErrors::kCreateError, path.c_str(), ERROR_LOCATION_AT("MayCreate", __LINE__));
      return nullptr;
    }
    if (st.st_nlink > 1) {
      // Cutting it would change the file's other names too: replace it.
      dir_.Remove(name_);
      if (!TakeDirectoryError()) return nullptr;
    } else {
      // Only a file with this single name is reused and cut to zero length; after the removal
      // above, O_EXCL stays in force.
      flags = O_RDWR | O_CREAT | O_TRUNC;
    }
  }
  ro_file* file = dir_.OpenEntry(name_, flags, 0, 0644);
  TakeDirectoryError();
  return file;
}

bool RestoreTarget::MayCreateFile() {
  bool fresh = false;
  if (!Admits(kFileTypeRegular, fresh)) return false;
  if (!fresh) return true;
  fileTarget_.reset(OpenFile());
  if (!fileTarget_) return false;
  error_ = Common::NoError;
  type_ = kFileTypeRegular;
  return true;
}

bool RestoreTarget::MayCreateNode(std::uint32_t type, std::uint32_t mode, std::uint32_t major, std::uint32_t minor) {
  bool fresh = false;
  if (!Admits(static_cast<std::int32_t>(type), fresh)) return false;
  if (!fresh) return true;
  if ((type == kFileTypeCharDevice || type == kFileTypeBlockDevice) && !privileged_) {
    error_ = FileError(FileErrors::kAccessDenied, ERROR_LOCATION_AT("MayCreate", __LINE__));
    return false;
  }
  dir_.CreateDeviceNode(name_, type, mode, major, minor);
  if (!TakeDirectoryError()) return false;
  type_ = static_cast<std::int32_t>(type);
  return true;
}

bool RestoreTarget::MayCreateSymLink(const Common::UChar* text) {
  bool fresh = false;
  if (!Admits(kFileTypeSymLink, fresh)) return false;
  if (!fresh) return true;
  dir_.CreateSymLink(name_, text, kFileTypeSymLink, 0);
  if (!TakeDirectoryError()) return false;
  type_ = kFileTypeSymLink;
  return true;
}

template <typename Operation>
void RestoreTarget::ApplyMetadata(Operation operation) {
  // Past this test error_ holds a success, so overwriting it below loses nothing.
  if (error_.IsFailure()) return;
  operation();
  if (!TakeDirectoryError() && error_.GetCode() == FileErrors::kNotSupported) error_ = Common::NoError;
}

void RestoreTarget::SetDOSAttributes(std::uint32_t attributes) {
  ApplyMetadata([&] { dir_.SetDOSAttributes(name_, attributes); });
}

void RestoreTarget::SetUnixOwner(std::uint32_t uid, std::uint32_t gid) {
  if (!privileged_) return;
  ApplyMetadata([&] { dir_.SetUnixOwner(name_, uid, gid); });
}

void RestoreTarget::SetUnixPermissions(std::uint32_t mode) {
  // Must come before the mask: with two bits cleared, an all-ones mode would no longer compare
  // equal. For an unprivileged target 04755 becomes 0755.
  if (mode == 0xFFFFFFFF) return;
  if (!privileged_) mode &= ~static_cast<std::uint32_t>(S_ISUID | S_ISGID);
  ApplyMetadata([&] { dir_.SetUnixPermissions(name_, mode); });
}

void RestoreTarget::SetTimes(std::int64_t modification, std::int64_t creation, std::int64_t access) {
  if (error_.IsFailure()) return;
  // The order matters, since access falls back on the modification time already filled in:
  // modification 0, creation 500 and access 0 give 500 for all three.
  if (modification == 0) modification = creation;
  if (access == 0) access = modification;
  if (fileTarget_) {
    FileSetTimesRequest request;
    request.modificationTime = modification;
    request.creationTime = creation;
    request.accessTime = access;
    fileTarget_->IOCTL(&request);
    error_ = fileTarget_->TakeError();
    return;
  }
  DirSetTimesRequest request;
  request.name = name_;
  request.modificationTime = modification;
  request.creationTime = creation;
  request.accessTime = access;
  ApplyMetadata([&] { dir_.IOCTL(&request); });
}
