// Directory decorators: an i_dir that owns an inner directory and forwards
// every operation to it, with the error move of file_obj_delegate.h.
//
// Objects that the inner directory returns pass through hooks: files and
// iterators by default unchanged, directories wrapped again in a decorator of
// the same family (OpenSpecialDir is the exception: its result comes back
// unwrapped). DirDelegateBase keeps ".." on the top directory and "." on a
// decorator without a directory from reaching the file library: both reopen
// the decorator itself. FilteredDir hides the special file types from every
// listing it hands out.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "file/dir.h"
#include "vfs/file_obj_delegate.h"

namespace FileManagement {

template <class Dir>
class IDirImpl;

// Forwards every i_dir operation to GetInner.
template <>
class IDirImpl<i_dir> : public FileObjDelegate<i_dir> {
 public:
  ri_file* OpenI(const Common::UChar* name, int noLock) override;
  ri_file* OpenI(iterator* entry, int noLock) override;
  ri_file* OpenI(const file_identifier* id, int noLock) override;
  i_dir* OpenDir(const Common::UChar* name) override;
  i_dir* OpenDir(iterator* entry) override;
  i_dir* OpenDir(const file_identifier* id) override;
  i_dir* OpenDirOfFile(const Common::UChar** name) override;
  rio_dir* OpenRIODir() override;
  i_dir* OpenSpecialDir(unsigned id) override;
  iterator* GetIterator() override;
  iterator* GetIterator(const Common::UChar* name) override;
  iterator* GetIterator(const file_identifier* id) override;
  iterator* GetSelfIterator() override;
  const Common::UChar* GetFullPath() override;
  // Compares the inner directories (a decorated `other` by its own inner).
  int CompareDir(i_dir* other) override;
  int CompareIDs(const file_identifier* a, const file_identifier* b) override;
  int DriveType() override;
  void GetDriveSize(std::uint64_t& total, std::uint64_t& free, std::uint64_t& available) override;
  void GetVolumeLabel(Common::UChar* buffer, std::size_t capacity) override;
  // Without an inner directory: '/' and '\\' are separators, '\\' is the
  // separator, names are not case-sensitive; no error.
  bool IsPathSeparator(Common::UChar c) override;
  Common::UChar GetPathSeparator() override;
  bool IsCaseSensitive() override;
  void EnableNotification(NotificationListener* listener) override;
  void ResumeNotification() override;
  std::pair<i_dir*, file_identifier*> ResolveSymLinks(const file_identifier* id) override;
  void* GetShellIDLIST() override;
  std::pair<void*, void*> ResolveShellIDLIST(const void* list) override;
  void* GetShellObject() override;

 protected:
  // Every hook takes the object over and returns what the caller receives.
  virtual std::unique_ptr<ri_file> WrapFile(std::unique_ptr<ri_file> file) { return file; }
  virtual std::unique_ptr<iterator> WrapIterator(std::unique_ptr<iterator> entry) { return entry; }
  virtual std::unique_ptr<i_dir> WrapDir(std::unique_ptr<i_dir> directory) = 0;
  virtual std::unique_ptr<rio_dir> WrapRIODir(std::unique_ptr<rio_dir> directory) = 0;

  // Sets 0x4000E "The operation is not supported." naming the operation.
  void SetNotSupported(const char* function, std::uint32_t line);

 private:
  // Calls `call` on the inner directory with the error move, or refuses.
  template <typename Result, typename Call>
  Result Forward(const char* function, std::uint32_t line, Result none, Call call);
};

template <class Base, int Kind>
class XDirDelegate;

// Holds the inner directory.
template <>
class XDirDelegate<IDirImpl<i_dir>, 0> : public IDirImpl<i_dir> {
 public:
  // `inner` may be none; a bad one hands its error over.
  explicit XDirDelegate(std::unique_ptr<i_dir> inner) : inner_(std::move(inner)) { AdoptErrorOf(inner_.get()); }
  ~XDirDelegate() override;

  i_dir* GetInner() override { return inner_.get(); }

 private:
  std::unique_ptr<i_dir> inner_;
};

class DirDelegateBase : public XDirDelegate<IDirImpl<i_dir>, 0> {
 public:
  using XDirDelegate::XDirDelegate;
  using IDirImpl<i_dir>::OpenDir;

  // ".." on the top directory and "." on a detached decorator reopen this
  // decorator (ReopenSelf) with its error reset; other names are forwarded.
  i_dir* OpenDir(const Common::UChar* name) override;

 protected:
  std::unique_ptr<rio_dir> WrapRIODir(std::unique_ptr<rio_dir> directory) override { return directory; }
  // No inner directory, or an inner directory without a path or at the file
  // system's root.
  virtual bool IsTop();
  // No inner directory.
  virtual bool IsDetached();
  virtual std::unique_ptr<i_dir> ReopenSelf() = 0;
};

class FilteredDir : public DirDelegateBase {
 public:
  using DirDelegateBase::DirDelegateBase;

 protected:
  std::unique_ptr<iterator> WrapIterator(std::unique_ptr<iterator> entry) override;
  std::unique_ptr<i_dir> WrapDir(std::unique_ptr<i_dir> directory) override;
  // The inner directory's "." in a new FilteredDir.
  std::unique_ptr<i_dir> ReopenSelf() override;
};

// True when `name` is exactly `text`.
bool IsName(const Common::UChar* name, Common::UStringView text);

}  // namespace FileManagement
