// posix_dir: the directory object of the file library on Linux.
//
// A posix_dir is only a path: making one costs no system call, and it may
// stand for a path that does not exist (the failure shows when it is used).
// Entry names are UTF-16, turned into 8-bit paths in the locale's code page;
// an absolute name leaves the directory, "." and ".." are resolved on the
// text, never through the file system. Files are opened as posix_files through
// the lock layer; with the no-lock flag 0 a file is locked as a whole at open
// (shared for reading, exclusive with write access) without waiting.
//
// Every path starts at OpenWorkingDir (the working directory at the first
// call) or at OpenSpecialDir. Names that come from outside the program (a
// client, a peer, a file) are checked with IsSafeEntryName and opened with
// OpenEntry, which does not follow a final symbolic link. Its iterators are in
// posix_dir_iterator.h.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "file/dir.h"
#include "file/posix_file.h"

struct NotificationEntry;

class posix_dir : public rio_dir {
 public:
  // A directory for an absolute 8-bit path, taken as it is.
  explicit posix_dir(std::string path);
  ~posix_dir() override;

  ri_file* OpenI(const Common::UChar* name, int noLock) override;
  ri_file* OpenI(i_dir::iterator* entry, int noLock) override;
  ri_file* OpenI(const file_identifier* id, int noLock) override;
  posix_dir* OpenDir(const Common::UChar* name) override;
  posix_dir* OpenDir(i_dir::iterator* entry) override;
  posix_dir* OpenDir(const file_identifier* id) override;
  // Without a '/' in the name: this directory again, the pointer stays.
  posix_dir* OpenDirOfFile(const Common::UChar** name) override;
  // 143 "/usr/local", 144 and 145 $HOME (absolute only), 149 "/tmp",
  // 156 "/var/log"; others are not supported.
  posix_dir* OpenSpecialDir(unsigned id) override;
  i_dir::iterator* GetIterator() override;
  i_dir::iterator* GetIterator(const Common::UChar* name) override;
  i_dir::iterator* GetIterator(const file_identifier* id) override;
  i_dir::iterator* GetSelfIterator() override;
  const Common::UChar* GetFullPath() override;
  int CompareDir(i_dir* other) override;
  int CompareIDs(const file_identifier* a, const file_identifier* b) override;
  int DriveType() override { return 131; }
  void GetDriveSize(std::uint64_t& total, std::uint64_t& free, std::uint64_t& available) override;
  bool IsPathSeparator(Common::UChar c) override { return c == u'/'; }
  Common::UChar GetPathSeparator() override { return u'/'; }
  bool IsCaseSensitive() override { return true; }
  // Watches the directory by polling its modification time on one thread of
  // the process: a change calls the listener once (with a temporary directory
  // that shares the watch); ResumeNotification re-arms it. Null stops it.
  // The first look only records the time. A directory is looked at about once
  // a second while at most ten are watched, every N / 10 seconds beyond that.
  void EnableNotification(NotificationListener* listener) override;
  void ResumeNotification() override;
  // The requests of dir_control_request.h: STME, GSYP, BKUP and RSTR; any
  // other code answers 0x4000E. Replaces the last error with the outcome.
  void IOCTL(void* request) override;

  ro_file* OpenO(const Common::UChar* name, int noLock) override;
  ro_file* OpenO(i_dir::iterator* entry, int noLock) override;
  ro_file* OpenO(const file_identifier* id, int noLock) override;
  rio_file* OpenIO(const Common::UChar* name, int noLock) override;
  rio_file* OpenIO(i_dir::iterator* entry, int noLock) override;
  rio_file* OpenIO(const file_identifier* id, int noLock) override;
  // Permission bits: the rights' bits, or 0644 (less the umask) when null; an
  // existing file keeps its mode. With the no-lock flag 0 the file is cut only
  // once the exclusive lock is held.
  rio_file* Create(const Common::UChar* name, int noLock, const access_rights* rights) override;

  void Remove(const Common::UChar* name) override;
  void Rename(const Common::UChar* oldName, const Common::UChar* newName) override;
  // Mode: the rights' bits, or 0755 when null.
  void CreateDir(const Common::UChar* name, const access_rights* rights) override;
  void RemoveDir(const Common::UChar* name) override;
  void SetAccessRights(const Common::UChar* name, const access_rights* rights) override;
  // Changes the owner of a symbolic link itself, never its target's.
  void SetUnixOwner(const Common::UChar* name, std::uint32_t uid, std::uint32_t gid) override;
  // Refuses symbolic links (0x4000E).
  void SetUnixPermissions(const Common::UChar* name, std::uint32_t mode) override;
  // Types 0 to 4 only.
  void CreateDeviceNode(const Common::UChar* name, std::uint32_t type, std::uint32_t mode, std::uint32_t major,
                        std::uint32_t minor) override;
  void CreateHardLink(const Common::UChar* newName, const Common::UChar* existingName) override;
  // The target text is stored as written.
  void CreateSymLink(const Common::UChar* newName, const Common::UChar* target, std::uint32_t type,
                     std::uint64_t reserved) override;

  // The one place where files are opened: a new posix_file, or null.
  virtual posix_file* Open(const std::string& path, int flags, int noLock, mode_t permissions);

  // Opens an entry whose name came from outside: the name must pass
  // IsSafeEntryName (else 0x40007 with the directory's path), and a final
  // symbolic link is not followed (0x40007 with the POSIX reason ELOOP).
  // `flags` as for open(2); permissions apply when a file is created.
  posix_file* OpenEntry(const Common::UChar* name, int flags, int noLock, mode_t permissions);

  // The 8-bit path of an entry: the directory's path joined with the name,
  // "." and ".." resolved. Resets the last error on success; on failure the
  // path is left empty and the error stored.
  void GetPath(std::string& out, const Common::UChar* name);
  void GetPath(std::string& out, i_dir::iterator* entry);
  void GetPath(std::string& out, const file_identifier* id);

  const std::string& Path() const { return path_; }

 private:
  template <typename Entry>
  posix_file* OpenEntryAs(Entry entry, int flags, int noLock);
  template <typename Entry>
  posix_dir* OpenDirAs(Entry entry);
  // Moves a self iterator's outcome into the directory; null on failure.
  i_dir::iterator* FinishSelfIterator(const std::string& path);

  friend class NotificationService;

  std::string path_;
  std::unique_ptr<Common::UChar[]> fullPath_;
  NotificationEntry* notification_ = nullptr;
};

// The wait between two looks of the notification thread with `count`
// directories queued: max(100, 1000 / count) milliseconds.
unsigned NotificationWaitMs(unsigned count);
// How many looks the notification thread has made so far (for tests).
std::uint64_t NotificationLookCount();

// The process's working directory at the first call. Never fails.
std::unique_ptr<posix_dir> OpenWorkingDir();

// The rule for a single path component named from outside: not empty, not
// "." or "..", no '/', '\\', NUL or other control character (C0, DEL, C1).
bool IsSafeEntryName(const Common::UChar* name);
