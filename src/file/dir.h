// The directory interfaces of the file library.
//
// i_dir reads a directory (opens files and sub-directories, lists entries),
// o_dir changes one, rio_dir does both. Names and paths are 0-terminated
// UTF-16 texts; "." and ".." are resolved on the text. A directory opened from
// a directory is of the same kind (a rio_dir opens rio_dirs). Results are new
// objects owned by the caller (delete them through their virtual destructors);
// null means failure, and the failure is the directory's last error.
//
// Operations that take an entry name report the last operation: they reset
// the last error first and store their own failure. The defaults below refuse
// with 0x4000E "The operation is not supported." unless said otherwise.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

#include "file/file.h"

class file_identifier;
class rio_dir;
class ro_dir;
class NotificationListener;

// An opaque, copyable name of one directory entry, made by an iterator and
// understood only by the directory kind that made it.
class file_identifier {
 public:
  file_identifier() = default;
  file_identifier(const file_identifier&) = delete;
  file_identifier& operator=(const file_identifier&) = delete;
  virtual ~file_identifier() = default;
  virtual file_identifier* Clone() const = 0;
};

// The identifier of the POSIX directories: a shared block with the entry's
// UTF-16 name and its 8-bit name bytes. Clones share the block through an
// atomic count; an empty name without bytes shares one static block.
class the_identifier : public file_identifier {
 public:
  // `name` null counts as empty; `bytes` (8-bit name, 0-terminated) may be null.
  the_identifier(const Common::UChar* name, const char* bytes);
  ~the_identifier() override;
  file_identifier* Clone() const override;

  const Common::UChar* Name() const;
  // The 8-bit name, or null when there is none.
  const char* Bytes() const;

  struct Block;

 private:
  explicit the_identifier(Block* block) : block_(block) {}
  Block* block_;
};

class i_dir : public virtual file_object {
 public:
  class iterator;

  virtual ri_file* OpenI(const Common::UChar* name, int noLock) = 0;
  virtual ri_file* OpenI(iterator* entry, int noLock) = 0;
  virtual ri_file* OpenI(const file_identifier* id, int noLock) = 0;
  // A sub-directory, or any directory for an absolute name.
  virtual i_dir* OpenDir(const Common::UChar* name) = 0;
  virtual i_dir* OpenDir(iterator* entry) = 0;
  virtual i_dir* OpenDir(const file_identifier* id) = 0;
  // Opens the directory part of a relative name and moves `*name` to its
  // last component.
  virtual i_dir* OpenDirOfFile(const Common::UChar** name) = 0;
  // This directory as a read-write directory. Default: null.
  virtual rio_dir* OpenRIODir() { return nullptr; }
  // A well-known directory by number. Default (overwrites): not supported.
  virtual i_dir* OpenSpecialDir(unsigned id);
  // All entries, positioned on the first.
  virtual iterator* GetIterator() = 0;
  // One entry, or null when it does not exist.
  virtual iterator* GetIterator(const Common::UChar* name) = 0;
  virtual iterator* GetIterator(const file_identifier* id) = 0;
  // The directory itself, or null when it does not exist.
  virtual iterator* GetSelfIterator() = 0;
  // The full path with a trailing separator, owned by the directory, or null.
  virtual const Common::UChar* GetFullPath() { return nullptr; }
  // 0 the same directory, 1 `other` lies below this one, 2 unrelated.
  virtual int CompareDir(i_dir* other) = 0;
  // As strcmp.
  virtual int CompareIDs(const file_identifier* a, const file_identifier* b) = 0;
  virtual int DriveType() { return 137; }
  // Default (overwrites): the outs are 0, not supported.
  virtual void GetDriveSize(std::uint64_t& total, std::uint64_t& free, std::uint64_t& available);
  // Default (overwrites): an empty text when capacity is not 0, not supported.
  virtual void GetVolumeLabel(Common::UChar* buffer, std::size_t capacity);
  virtual bool IsPathSeparator(Common::UChar c) { return c == u'/' || c == u'\\'; }
  virtual Common::UChar GetPathSeparator() { return u'\\'; }
  virtual bool IsCaseSensitive() { return false; }
  // Default (overwrites): not supported.
  void IOCTL(void* request) override;
  // Starts (listener) or stops (null) watching the directory for changes.
  // Default (overwrites): not supported.
  virtual void EnableNotification(NotificationListener* listener);
  // Re-arms a notification after it fired. Default: nothing.
  virtual void ResumeNotification() {}
  // A directory and identifier naming the entry with symbolic links resolved.
  // Default: (OpenDir("."), a clone of `id`), resolving nothing.
  virtual std::pair<i_dir*, file_identifier*> ResolveSymLinks(const file_identifier* id);
  // Shell item lists: not available on this platform.
  virtual void* GetShellIDLIST() { return nullptr; }
  virtual std::pair<void*, void*> ResolveShellIDLIST(const void*) { return {nullptr, nullptr}; }
  virtual void* GetShellObject() { return nullptr; }
  ~i_dir() override = default;
};

// An iterator over directory entries. The getters describe the current
// entry; the end of a listing is error 0x40002 in the iterator's last error.
class i_dir::iterator : public virtual file_object {
 public:
  ~iterator() override = default;
  virtual void Next() = 0;
  // A new identifier of the current entry, or null.
  virtual file_identifier* GetID() = 0;
  // The name, owned by the iterator until the next Next, or null.
  virtual const Common::UChar* GetName() = 0;
  virtual std::uint64_t Reserved1() { return 0; }
  virtual const Common::UChar* GetShortName() { return GetName(); }
  virtual std::uint64_t Reserved2() { return 0; }
  virtual std::uint64_t GetSize() = 0;
  virtual std::uint64_t GetAllocatedSize() { return GetSize(); }
  // A file type number (kFileType...).
  virtual std::uint32_t GetFileType() = 0;
  // Times in milliseconds since 1970-01-01 UTC; 0 when unknown.
  virtual std::int64_t GetModificationTime() { return 0; }
  virtual std::int64_t GetChangeTime() { return 0; }
  virtual std::int64_t GetCreationTime() { return 0; }
  virtual std::int64_t GetAccessTime() { return 0; }
  virtual std::uint32_t GetDOSAttributes() { return 0xFFFFFFFF; }
  virtual std::uint32_t GetUnixMode() { return 0xFFFFFFFF; }
  virtual bool IsHidden() { return false; }
  virtual std::uint32_t GetUnixUid() { return 0xFFFFFFFF; }
  virtual std::uint32_t GetUnixGid() { return 0xFFFFFFFF; }
  virtual std::uint64_t Reserved3() { return 0; }
  virtual std::uint32_t GetLinkCount() { return 1; }
  virtual std::uint32_t GetDeviceMajor() { return 0; }
  virtual std::uint32_t GetDeviceMinor() { return 0; }
  virtual std::uint64_t Reserved4() { return 1; }
  virtual std::uint64_t GetInode() { return 0; }
  // The target text of a symbolic link, owned by the iterator, or null.
  virtual const Common::UChar* ReadSymLink() { return nullptr; }
};

class si_dir : public i_dir {
 public:
  si_dir* OpenSpecialDir(unsigned id) override;
};

class ri_dir : public si_dir {
 public:
  ri_dir* OpenSpecialDir(unsigned id) override;
};

class o_dir : public virtual file_object {
 public:
  virtual ro_file* OpenO(const Common::UChar* name, int noLock) = 0;
  // Deletes a file.
  virtual void Remove(const Common::UChar* name) = 0;
  virtual void Rename(const Common::UChar* oldName, const Common::UChar* newName) = 0;
  virtual void CreateHardLink(const Common::UChar* newName, const Common::UChar* existingName);
  // `type` and `reserved` are not read by the implementations here.
  virtual void CreateSymLink(const Common::UChar* newName, const Common::UChar* target, std::uint32_t type,
                             std::uint64_t reserved);
  // `rights` null: the implementation's default mode.
  virtual void CreateDir(const Common::UChar* name, const access_rights* rights) = 0;
  virtual void RemoveDir(const Common::UChar* name) = 0;
  virtual void SetAccessRights(const Common::UChar* name, const access_rights* rights);
  virtual void SetDOSAttributes(const Common::UChar* name, std::uint32_t attributes);
  virtual void SetUnixPermissions(const Common::UChar* name, std::uint32_t mode);
  virtual void SetUnixOwner(const Common::UChar* name, std::uint32_t uid, std::uint32_t gid);
  virtual void CreateDeviceNode(const Common::UChar* name, std::uint32_t type, std::uint32_t mode, std::uint32_t major,
                                std::uint32_t minor);
  void IOCTL(void* request) override;
  // Creates or truncates a file and opens it for writing.
  virtual ro_file* Create(const Common::UChar* name, int noLock, const access_rights* rights) = 0;
  virtual ro_dir* OpenODir(const Common::UChar* name) = 0;
  virtual ro_dir* OpenODirOfFile(const Common::UChar** name) = 0;
  ~o_dir() override = default;
};

class ro_dir : public o_dir {};

class rio_dir : public ri_dir, public ro_dir {
 public:
  rio_dir* OpenDir(const Common::UChar* name) override = 0;
  rio_dir* OpenDir(iterator* entry) override = 0;
  rio_dir* OpenDir(const file_identifier* id) override = 0;
  rio_dir* OpenDirOfFile(const Common::UChar** name) override = 0;
  // OpenDir(".").
  rio_dir* OpenRIODir() override;
  rio_dir* OpenSpecialDir(unsigned id) override;
  // Both control interfaces answer as i_dir's default.
  void IOCTL(void* request) override;

  ro_file* OpenO(const Common::UChar* name, int noLock) override = 0;
  virtual ro_file* OpenO(iterator* entry, int noLock) = 0;
  virtual ro_file* OpenO(const file_identifier* id, int noLock) = 0;
  virtual rio_file* OpenIO(const Common::UChar* name, int noLock) = 0;
  virtual rio_file* OpenIO(iterator* entry, int noLock) = 0;
  virtual rio_file* OpenIO(const file_identifier* id, int noLock) = 0;
  // Creates or truncates a file and opens it for reading and writing.
  rio_file* Create(const Common::UChar* name, int noLock, const access_rights* rights) override = 0;

  // OpenDir and OpenDirOfFile seen as o_dir results.
  ro_dir* OpenODir(const Common::UChar* name) override;
  ro_dir* OpenODirOfFile(const Common::UChar** name) override;
};

// A listener of directory changes, counted by reference (AddRefListener,
// ReleaseListener, memory_file.h). Notify runs on the notification thread with
// a temporary directory that shares the watch; it may call
// ResumeNotification on it to receive the next change. Dispose is called when
// the count reaches 0; by default it deletes the listener.
class NotificationListener {
 public:
  NotificationListener() = default;
  NotificationListener(const NotificationListener&) = delete;
  NotificationListener& operator=(const NotificationListener&) = delete;

  virtual void Notify(i_dir* directory) = 0;
  virtual void Reserved() {}
  virtual void Dispose() { delete this; }

  // Starts at 1: the creator's reference.
  std::atomic<std::uint64_t> refCount{1};

 protected:
  virtual ~NotificationListener() = default;
};
