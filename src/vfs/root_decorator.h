// The decorators that stand for the root of a VFS and for the directories
// opened below it.
//
// A VFS root (FilteredRootDir) reports no full path: "..", "." and every open
// that yields a directory without a path give a new root decorator, so no
// name leads above the root. A directory opened below it (FilteredDirWithRoot)
// keeps a reopened root directory, and ".." on a directory at the file
// system's top gives the VFS root again. Every listing hides the special file
// types (FilteredDir).
#pragma once

#include <memory>

#include "vfs/idir_delegate.h"

namespace FileManagement {

template <class Base>
class RootDir;

template <>
class RootDir<FilteredDir> : public FilteredDir {
 public:
  using FilteredDir::FilteredDir;
  using IDirImpl<i_dir>::OpenDir;

  // As DirDelegateBase; a failed open gives none with the failure kept here,
  // and a directory without a full path is replaced by ReopenSelf.
  i_dir* OpenDir(const Common::UChar* name) override;
  // Without a full path of its own this decorator is the parent of every
  // directory that has one.
  int CompareDir(i_dir* other) override;

 protected:
  std::unique_ptr<i_dir> WrapDir(std::unique_ptr<i_dir> directory) override;
  // An empty RootDir.
  std::unique_ptr<i_dir> ReopenSelf() override;
};

class FilteredDirWithRoot : public RootDir<FilteredDir> {
 public:
  // Both may be none.
  FilteredDirWithRoot(std::unique_ptr<i_dir> inner, std::unique_ptr<i_dir> root);
  ~FilteredDirWithRoot() override;

 protected:
  // A FilteredDirWithRoot with this one's root reopened.
  std::unique_ptr<i_dir> WrapDir(std::unique_ptr<i_dir> directory) override;
  // A FilteredRootDir made from the root.
  std::unique_ptr<i_dir> ReopenSelf() override;

 private:
  std::unique_ptr<i_dir> root_;
};

class FilteredRootDir : public FilteredDirWithRoot {
 public:
  using FilteredDirWithRoot::FilteredDirWithRoot;

  // Nothing: a VFS root never reports a path.
  const Common::UChar* GetFullPath() override { return nullptr; }

 protected:
  bool IsTop() override { return true; }
  bool IsDetached() override { return true; }
};

// The root decorator over a base directory, which it takes over: its root and
// inner directory are two opens of "." on the base. With no base (or failed
// opens) the decorator has no directories and refuses with 0x4000E.
std::unique_ptr<FilteredRootDir> MakeFilteredRootDir(std::unique_ptr<i_dir> base);

}  // namespace FileManagement
