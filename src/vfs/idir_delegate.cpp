/*
 * Passes directory operations to an owned inner directory and wraps much of what comes back, so
 * that a caller keeps working through decorators while moving down a tree. Most operations run
 * through Forward, which either refuses or makes the call and then moves the inner error out. Raw
 * pointers from the inner directory are taken into ownership, given to a virtual hook and released
 * to the caller. DirDelegateBase intercepts two special names before forwarding, and FilteredDir
 * supplies the hooks that keep the filter in place on subdirectories and iterators.
 */
#include "vfs/idir_delegate.h"

namespace FileManagement {

namespace {

// Takes ownership at once, so the object is freed if the hook it is passed to throws.
template <typename T>
std::unique_ptr<T> Own(T* object) {
  return std::unique_ptr<T>(object);
}

}  // namespace

// The null test comes first because building a view from a null pointer is not valid.
bool IsName(const Common::UChar* name, Common::UStringView text) { return name && Common::UStringView(name) == text; }

void IDirImpl<i_dir>::SetNotSupported(const char* function, std::uint32_t line) {
  SetLastError(Common::Error(FileErrors::kNotSupported, FileErrors::Text(FileErrors::kNotSupported),
                             ERROR_LOCATION_AT(function, line)));
}

// Unlike the iterator's Forward, this does not stop at an earlier error: the directory stays
// usable after a failed open, and the next successful call replaces the error with success.
template <typename Result, typename Call>
Result IDirImpl<i_dir>::Forward(const char* function, std::uint32_t line, Result none, Call call) {
  i_dir* inner = GetInner();
  if (!inner) {
    // Returns before the ErrorHelper exists; its destructor would replace this error with one that
    // does not name the operation.
    SetNotSupported(function, line);
    return none;
  }
  ErrorHelper move(*this);
  return call(*inner);
}

ri_file* IDirImpl<i_dir>::OpenI(const Common::UChar* name, int noLock) {
  return Forward<ri_file*>("OpenI", 35, nullptr, [&](i_dir& inner) -> ri_file* {
    ri_file* file = inner.OpenI(name, noLock);
    // A null result skips the hook, and the reason for the failure reaches the caller as this
    // decorator's last error.
    return file ? WrapFile(Own(file)).release() : nullptr;
  });
}

ri_file* IDirImpl<i_dir>::OpenI(iterator* entry, int noLock) {
  return Forward<ri_file*>("OpenI", 48, nullptr, [&](i_dir& inner) -> ri_file* {
    // The inner directory gets its own kind of iterator back, not the decorator that WrapIterator
    // may have put around it.
    ri_file* file = inner.OpenI(UnwrapIterator(entry), noLock);
    return file ? WrapFile(Own(file)).release() : nullptr;
  });
}

ri_file* IDirImpl<i_dir>::OpenI(const file_identifier* id, int noLock) {
  return Forward<ri_file*>("OpenI", 61, nullptr, [&](i_dir& inner) -> ri_file* {
    ri_file* file = inner.OpenI(id, noLock);
    return file ? WrapFile(Own(file)).release() : nullptr;
  });
}

i_dir* IDirImpl<i_dir>::OpenDir(const Common::UChar* name) {
  return Forward<i_dir*>("OpenDir", 74, nullptr, [&](i_dir& inner) -> i_dir* {
    i_dir* directory = inner.OpenDir(name);
    return directory ? WrapDir(Own(directory)).release() : nullptr;
  });
}

i_dir* IDirImpl<i_dir>::OpenDir(iterator* entry) {
  return Forward<i_dir*>("OpenDir", 87, nullptr, [&](i_dir& inner) -> i_dir* {
    i_dir* directory = inner.OpenDir(UnwrapIterator(entry));
    return directory ? WrapDir(Own(directory)).release() : nullptr;
  });
}

i_dir* IDirImpl<i_dir>::OpenDir(const file_identifier* id) {
  return Forward<i_dir*>("OpenDir", 100, nullptr, [&](i_dir& inner) -> i_dir* {
    i_dir* directory = inner.OpenDir(id);
    return directory ? WrapDir(Own(directory)).release() : nullptr;
  });
}

i_dir* IDirImpl<i_dir>::OpenDirOfFile(const Common::UChar** name) {
  return Forward<i_dir*>("OpenDirOfFile", 113, nullptr, [&](i_dir& inner) -> i_dir* {
    i_dir* directory = inner.OpenDirOfFile(name);
    return directory ? WrapDir(Own(directory)).release() : nullptr;
  });
}

rio_dir* IDirImpl<i_dir>::OpenRIODir() {
  return Forward<rio_dir*>("OpenRIODir", 126, nullptr, [&](i_dir& inner) -> rio_dir* {
    rio_dir* directory = inner.OpenRIODir();
    return directory ? WrapRIODir(Own(directory)).release() : nullptr;
  });
}

i_dir* IDirImpl<i_dir>::OpenSpecialDir(unsigned id) {
  // No hook is applied, so this class adds no filter to listings made from the result.
  return Forward<i_dir*>("OpenSpecialDir", 140, nullptr, [&](i_dir& inner) { return inner.OpenSpecialDir(id); });
}

i_dir::iterator* IDirImpl<i_dir>::GetIterator() {
  return Forward<iterator*>("GetIterator", 152, nullptr, [&](i_dir& inner) -> iterator* {
    iterator* entry = inner.GetIterator();
    return entry ? WrapIterator(Own(entry)).release() : nullptr;
  });
}

i_dir::iterator* IDirImpl<i_dir>::GetIterator(const Common::UChar* name) {
  return Forward<iterator*>("GetIterator", 165, nullptr, [&](i_dir& inner) -> iterator* {
    iterator* entry = inner.GetIterator(name);
    return entry ? WrapIterator(Own(entry)).release() : nullptr;
  });
}

i_dir::iterator* IDirImpl<i_dir>::GetIterator(const file_identifier* id) {
  return Forward<iterator*>("GetIterator", 178, nullptr, [&](i_dir& inner) -> iterator* {
    iterator* entry = inner.GetIterator(id);
    return entry ? WrapIterator(Own(entry)).release() : nullptr;
  });
}

i_dir::iterator* IDirImpl<i_dir>::GetSelfIterator() {
  return Forward<iterator*>("GetSelfIterator", 191, nullptr, [&](i_dir& inner) -> iterator* {
    iterator* entry = inner.GetSelfIterator();
    return entry ? WrapIterator(Own(entry)).release() : nullptr;
  });
}

const Common::UChar* IDirImpl<i_dir>::GetFullPath() {
  i_dir* inner = GetInner();
  // Returns null without setting an error, unlike the operations that use Forward.
  if (!inner) return nullptr;
  ErrorHelper move(*this);
  return inner->GetFullPath();
}

int IDirImpl<i_dir>::CompareDir(i_dir* other) {
  i_dir* inner = GetInner();
  // Without an inner directory the decorator equals only itself: 0 for this very object, 2 for
  // null or another one.
  if (!inner) return !other || other != this ? 2 : 0;
  // Peels one layer off the other side too, so that the inner directory is compared with an inner
  // directory. A decorator that has none is passed as it is.
  if (auto* decorator = dynamic_cast<FileObjDelegate<i_dir>*>(other)) {
    if (i_dir* otherInner = decorator->GetInner()) other = otherInner;
  }
  ErrorHelper move(*this);
  return inner->CompareDir(other);
}

int IDirImpl<i_dir>::CompareIDs(const file_identifier* a, const file_identifier* b) {
  return Forward("CompareIDs", 224, 0, [&](i_dir& inner) { return inner.CompareIDs(a, b); });
}

int IDirImpl<i_dir>::DriveType() {
  return Forward("DriveType", 237, 0, [&](i_dir& inner) { return inner.DriveType(); });
}

void IDirImpl<i_dir>::GetDriveSize(std::uint64_t& total, std::uint64_t& free, std::uint64_t& available) {
  // Cleared first so that a refused call leaves zeros instead of the caller's old values.
  total = free = available = 0;
  Forward("GetDriveSize", 250, 0, [&](i_dir& inner) {
    inner.GetDriveSize(total, free, available);
    return 0;
  });
}

void IDirImpl<i_dir>::GetVolumeLabel(Common::UChar* buffer, std::size_t capacity) {
  // Leaves an empty label when the call is refused. A null or zero-sized buffer is not written
  // here.
  if (buffer && capacity) buffer[0] = 0;
  Forward("GetVolumeLabel", 263, 0, [&](i_dir& inner) {
    inner.GetVolumeLabel(buffer, capacity);
    return 0;
  });
}

bool IDirImpl<i_dir>::IsPathSeparator(Common::UChar c) {
  i_dir* inner = GetInner();
  if (!inner) return c == u'/' || c == u'\\';
  // Created only after the test for an inner directory; earlier, it would set 0x4000E although the
  // default answer is valid.
  ErrorHelper move(*this);
  return inner->IsPathSeparator(c);
}

Common::UChar IDirImpl<i_dir>::GetPathSeparator() {
  i_dir* inner = GetInner();
  if (!inner) return u'\\';
  ErrorHelper move(*this);
  return inner->GetPathSeparator();
}

bool IDirImpl<i_dir>::IsCaseSensitive() {
  i_dir* inner = GetInner();
  if (!inner) return false;
  ErrorHelper move(*this);
  return inner->IsCaseSensitive();
}

void IDirImpl<i_dir>::EnableNotification(NotificationListener* listener) {
  Forward("EnableNotification", 303, 0, [&](i_dir& inner) {
    inner.EnableNotification(listener);
    return 0;
  });
}

void IDirImpl<i_dir>::ResumeNotification() {
  Forward("ResumeNotification", 316, 0, [&](i_dir& inner) {
    inner.ResumeNotification();
    return 0;
  });
}

std::pair<i_dir*, file_identifier*> IDirImpl<i_dir>::ResolveSymLinks(const file_identifier* id) {
  // The pair is returned as received, so its directory does not pass through WrapDir.
  return Forward("ResolveSymLinks", 329, std::pair<i_dir*, file_identifier*>(nullptr, nullptr),
                 [&](i_dir& inner) { return inner.ResolveSymLinks(id); });
}

void* IDirImpl<i_dir>::GetShellIDLIST() {
  return Forward<void*>("GetShellIDLIST", 345, nullptr, [&](i_dir& inner) { return inner.GetShellIDLIST(); });
}

std::pair<void*, void*> IDirImpl<i_dir>::ResolveShellIDLIST(const void* list) {
  return Forward("ResolveShellIDLIST", 358, std::pair<void*, void*>(nullptr, nullptr),
                 [&](i_dir& inner) { return inner.ResolveShellIDLIST(list); });
}

void* IDirImpl<i_dir>::GetShellObject() {
  return Forward<void*>("GetShellObject", 374, nullptr, [&](i_dir& inner) { return inner.GetShellObject(); });
}

XDirDelegate<IDirImpl<i_dir>, 0>::~XDirDelegate() = default;

i_dir* DirDelegateBase::OpenDir(const Common::UChar* name) {
  // A null name matches neither case and is forwarded. IsTop is also true without an inner
  // directory, so ".." is caught there as well.
  if ((IsName(name, u"..") && IsTop()) || (IsName(name, u".") && IsDetached())) {
    ResetLastError();
    return ReopenSelf().release();
  }
  return IDirImpl<i_dir>::OpenDir(name);
}

bool DirDelegateBase::IsTop() {
  i_dir* inner = GetInner();
  if (!inner) return true;
  const Common::UChar* path = inner->GetFullPath();
  if (!path || !path[0]) return true;
  // True for a path of one separator: "/" is the top, while "/a" has a second character and is
  // not.
  return path[1] == 0 && inner->IsPathSeparator(path[0]);
}

bool DirDelegateBase::IsDetached() { return GetInner() == nullptr; }

std::unique_ptr<i_dir::iterator> FilteredDir::WrapIterator(std::unique_ptr<iterator> entry) {
  // The constructor already skips hidden entries, so even an iterator requested by name or id
  // moves on if it stands on one.
  return std::make_unique<FilteredIterator>(std::move(entry));
}

std::unique_ptr<i_dir> FilteredDir::WrapDir(std::unique_ptr<i_dir> directory) {
  // Wrapping again carries the filter down to each directory opened from here.
  return std::make_unique<FilteredDir>(std::move(directory));
}

// The qualified call bypasses DirDelegateBase::OpenDir, which on a detached decorator would come
// back here without end. Forward then refuses, and the result is null with 0x4000E set.
std::unique_ptr<i_dir> FilteredDir::ReopenSelf() { return Own(IDirImpl<i_dir>::OpenDir(u".")); }

}  // namespace FileManagement
