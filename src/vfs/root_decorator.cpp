/*
 * Keeps directories without a full path behind decorators: when an open succeeds but its result
 * has no path, the result is dropped and the virtual ReopenSelf supplies a replacement.
 * FilteredDirWithRoot passes its root on by reopening it, so no two decorators share a directory
 * object. MakeFilteredRootDir builds the pair of objects such a root needs.
 */
#include "vfs/root_decorator.h"

#include <utility>

#include "common/safe_assert.h"

namespace FileManagement {

namespace {

std::unique_ptr<i_dir> ReopenDot(i_dir* directory) {
  return std::unique_ptr<i_dir>(directory ? directory->OpenDir(u".") : nullptr);
}

bool HasFullPath(i_dir& directory) {
  const Common::UChar* path = directory.GetFullPath();
  return path && path[0];
}

}  // namespace

i_dir* RootDir<FilteredDir>::OpenDir(const Common::UChar* name) {
  std::unique_ptr<i_dir> directory(FilteredDir::OpenDir(name));
  if (!directory || directory->HasError()) {
    // The failed result is destroyed on return, so the caller can only learn the reason from the
    // error kept on this object.
    if (!HasError()) Common::SafeAssertFailed("this->Bad()", __FILE__, 64);
    return nullptr;
  }
  if (HasFullPath(*directory)) return directory.release();
  return ReopenSelf().release();
}

int RootDir<FilteredDir>::CompareDir(i_dir* other) {
  if (!other) return 2;
  // GetFullPath is virtual, so a FilteredRootDir always passes this line: it gives 1 against a
  // directory with a path and 0 against one without.
  if (HasFullPath(*this)) return FilteredDir::CompareDir(other);
  return HasFullPath(*other) ? 1 : 0;
}

std::unique_ptr<i_dir> RootDir<FilteredDir>::WrapDir(std::unique_ptr<i_dir> directory) {
  return std::make_unique<RootDir<FilteredDir>>(std::move(directory));
}

std::unique_ptr<i_dir> RootDir<FilteredDir>::ReopenSelf() { return std::make_unique<RootDir<FilteredDir>>(nullptr); }

FilteredDirWithRoot::FilteredDirWithRoot(std::unique_ptr<i_dir> inner, std::unique_ptr<i_dir> root)
    : RootDir<FilteredDir>(std::move(inner)), root_(std::move(root)) {}

// The root goes first, then the inner directory (in the base).
FilteredDirWithRoot::~FilteredDirWithRoot() = default;

std::unique_ptr<i_dir> FilteredDirWithRoot::WrapDir(std::unique_ptr<i_dir> directory) {
  return std::make_unique<FilteredDirWithRoot>(std::move(directory), ReopenDot(root_.get()));
}

std::unique_ptr<i_dir> FilteredDirWithRoot::ReopenSelf() { return MakeFilteredRootDir(ReopenDot(root_.get())); }

std::unique_ptr<FilteredRootDir> MakeFilteredRootDir(std::unique_ptr<i_dir> base) {
  // Both opens go through the base and must come before its reset; a null base makes both null.
  std::unique_ptr<i_dir> root = ReopenDot(base.get());
  std::unique_ptr<i_dir> inner = ReopenDot(base.get());
  base.reset();
  return std::make_unique<FilteredRootDir>(std::move(inner), std::move(root));
}

}  // namespace FileManagement
