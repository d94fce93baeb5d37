/*
 * Gives locked access to one named file in a folder and replaces its content as a whole. Replace
 * renames a new file over the old one, so a lock gained after a wait may belong to a file that the
 * name no longer leads to; both ways of opening therefore check for this and start over. Replace
 * takes no lock itself, and its temporary name is the same for each writer, so the file from
 * OpenWrite has to stay open and locked around it.
 */
#include "config/registry_accessor.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "file/posix_dir.h"
#include "file/posix_file.h"

namespace Common::Registry {

namespace {

constexpr int kNoLock = 1;
// Attempts 0 to 63 may start over; attempt 64 keeps the file it has locked without checking it,
// which bounds the loop.
constexpr int kMaxReopens = 64;
const access_rights kFileRights{0, 0600};

// False when the folder's entry of that name is no longer the open file
// (replaced or removed while the caller waited for the lock).
bool IsStillCurrent(rio_dir& directory, const UString& name, file_object& file) {
  // Only a POSIX file offers a descriptor to compare by inode; any other kind counts as current.
  auto* posix = dynamic_cast<posix_file*>(&file);
  if (posix == nullptr) return true;
  struct stat status {};
  if (::fstat(posix->Descriptor(), &status) != 0) return true;  // the next operation reports it
  std::unique_ptr<i_dir::iterator> entry(directory.GetIterator(name.c_str()));
  // A failed lookup is an answer here, not an error: left in place, it would be taken for a
  // failure of the caller's next folder operation.
  directory.ResetLastError();
  return entry != nullptr && entry->GetInode() == static_cast<std::uint64_t>(status.st_ino);
}

class CommonFileAccessor : public FileAccessor {
 public:
  CommonFileAccessor(std::unique_ptr<rio_dir> directory, UString fileName)
      : directory_(std::move(directory)), fileName_(std::move(fileName)) {}

  Error OpenRead(std::unique_ptr<ri_file>& out) override {
    for (int attempt = 0;; ++attempt) {
      std::unique_ptr<ri_file> file(directory_->OpenI(fileName_.c_str(), kNoLock));
      if (directory_->HasError()) return directory_->TakeError();
      if (file == nullptr) return OpenFailure();
      file->LockShared(0, 1, true);
      if (file->HasError()) return file->TakeError();
      // Starting over destroys the stale file, so it is closed before the name is opened again.
      if (attempt < kMaxReopens && !IsStillCurrent(*directory_, fileName_, *file)) continue;
      out = std::move(file);
      return Error();
    }
  }

  Error OpenWrite(std::unique_ptr<rio_file>& out) override {
    for (int attempt = 0;; ++attempt) {
      std::unique_ptr<rio_file> file(directory_->OpenIO(fileName_.c_str(), kNoLock));
      if (directory_->HasError()) {
        // Only a missing file leads to creation; any other failure goes to the caller. The new
        // file then passes through the same lock and check, since another writer can replace it at
        // once.
        if (directory_->LastError().GetCode() != FileErrors::kNotFound) return directory_->TakeError();
        directory_->ResetLastError();
        file.reset(CreateIfMissing());
        if (directory_->HasError()) return directory_->TakeError();
      }
      if (file == nullptr) return OpenFailure();
      file->LockExclusive(0, 1, true);
      if (file->HasError()) return file->TakeError();
      if (attempt < kMaxReopens && !IsStillCurrent(*directory_, fileName_, *file)) continue;
      out = std::move(file);
      return Error();
    }
  }

  // The bytes go to a temporary file in the same folder, and the rename puts it in place in one
  // step, so whoever opens the name finds the old content or the new, not a part.
  Error Replace(rio_file&, const std::string& bytes) override {
    const UString temporary = ReplacementFileName(fileName_);
    {
      std::unique_ptr<rio_file> file(directory_->Create(temporary.c_str(), kNoLock, &kFileRights));
      if (directory_->HasError()) return directory_->TakeError();
      if (file == nullptr) return OpenFailure();
      file->Write(bytes.data(), bytes.size());
      file->Flush();
      if (file->HasError()) {
        // The error is taken before the cleanup, and whatever the cleanup reports is dropped, so
        // the caller learns the original cause.
        Error error = file->TakeError();
        file.reset();
        directory_->Remove(temporary.c_str());
        directory_->ResetLastError();
        return error;
      }
    }
    // The block above has closed the temporary file by now, with its bytes flushed and checked.
    directory_->Rename(temporary.c_str(), fileName_.c_str());
    if (directory_->HasError()) {
      Error error = directory_->TakeError();
      directory_->Remove(temporary.c_str());
      directory_->ResetLastError();
      return error;
    }
    return Error();
  }

 private:
  // Made empty and 0600 when missing; never cut: another writer may have put
  // a document there since the open above failed. The document arrives by
  // Replace.
  rio_file* CreateIfMissing() {
    if (auto* posix = dynamic_cast<posix_dir*>(directory_.get())) {
      return posix->OpenEntry(fileName_.c_str(), O_RDWR | O_CREAT, kNoLock, kFileRights.unixBits);
    }
    return directory_->Create(fileName_.c_str(), kNoLock, &kFileRights);
  }

  static Error OpenFailure() {
    return Error(FileErrors::kOpenError, FileErrors::Text(FileErrors::kOpenError), ERROR_LOCATION);
  }

  std::unique_ptr<rio_dir> directory_;
  const UString fileName_;
};

}  // namespace

// For example, "settings" becomes ".settings.new~". Without a folder part the file lands beside
// the original, so the rename stays within one folder.
UString ReplacementFileName(const UString& fileName) { return u"." + fileName + u".new~"; }

std::unique_ptr<FileAccessor> MakeCommonFileAccessor(std::unique_ptr<rio_dir> directory, const UString& fileName) {
  return std::make_unique<CommonFileAccessor>(std::move(directory), fileName);
}

}  // namespace Common::Registry
