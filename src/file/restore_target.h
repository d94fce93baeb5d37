// The entry that a restore recreates in a posix_dir. It is created at most
// once, by the first MayCreate form that applies, and never changes type
// afterwards: a later form of another type fails with 0x4000D. The target's
// Error is sticky: once it holds a failure, the metadata operations do
// nothing. When the target goes away it closes the file it wrote and, if
// Error holds a failure, removes the entry it created (a directory stays).
//
// The entry's name comes from outside: it must be a single safe component
// (IsSafeEntryName). A regular file is opened without following a final
// symbolic link; an existing entry of that name that is not a regular file is
// refused, and an existing file with other hard links is replaced rather than
// cut, so no file outside the directory changes. Device nodes and owners are
// applied only for a privileged target (BackupFlags::RestorePrivileged).
#pragma once

#include <cstdint>
#include <memory>

#include "common/error.h"
#include "common/ustring.h"
#include "file/file.h"

class posix_dir;

class RestoreTarget {
 public:
  // `dir` and `name` must outlive the target.
  RestoreTarget(posix_dir& dir, const Common::UChar* name, bool privileged);
  RestoreTarget(const RestoreTarget&) = delete;
  RestoreTarget& operator=(const RestoreTarget&) = delete;
  ~RestoreTarget();

  // Each answers whether the entry now exists as that kind; a failure is
  // also stored as Error.
  bool MayCreateDirectory();
  bool MayCreateFile();
  // Types 1 to 4; character and block devices only for a privileged target.
  bool MayCreateNode(std::uint32_t type, std::uint32_t mode, std::uint32_t major, std::uint32_t minor);
  bool MayCreateSymLink(const Common::UChar* text);

  // Metadata: nothing while Error is a failure; 0x4000E from the directory
  // counts as success (the platform keeps no such metadata).
  void SetDOSAttributes(std::uint32_t attributes);
  // Only for a privileged target.
  void SetUnixOwner(std::uint32_t uid, std::uint32_t gid);
  // An unknown mode (all ones) changes nothing; a target that is not
  // privileged drops the set-user-ID and set-group-ID bits.
  void SetUnixPermissions(std::uint32_t mode);
  // Modification 0 takes the creation time, access 0 the modification time.
  // An open file gets them through its descriptor, anything else by path
  // (a symbolic link keeps its times).
  void SetTimes(std::int64_t modification, std::int64_t creation, std::int64_t access);

  // Error becomes `error`, which is returned.
  Common::Error SetError(const Common::Error& error);
  // Error becomes `error`; the caller goes on and the entry reports it at the end.
  void RecordError(const Common::Error& error) { error_ = error; }
  const Common::Error& Error() const { return error_; }
  // Forgets a failure that the caller chose to skip: the entry stays.
  void ClearError() { error_ = Common::NoError; }

  // The file type number of what was created, -1 while nothing was.
  std::int32_t Type() const { return type_; }
  // The open output file of a regular entry created here, or null.
  ro_file* FileTarget() { return fileTarget_.get(); }

 private:
  // True when the entry may be created as `type`: nothing created yet (`fresh`
  // set) or already of that type. Another type fails with 0x4000D.
  bool Admits(std::int32_t type, bool& fresh);
  // Takes the directory's error as Error; true on success.
  bool TakeDirectoryError();
  // Runs a directory operation with the metadata pattern.
  template <typename Operation>
  void ApplyMetadata(Operation operation);
  ro_file* OpenFile();

  std::int32_t type_ = -1;
  posix_dir& dir_;
  const Common::UChar* name_;
  std::unique_ptr<ro_file> fileTarget_;
  Common::Error error_;
  bool privileged_;
};
