/*
 * Puts a layer over a directory iterator that owns it, passes operations on to it and keeps its
 * failures in the layer itself. The iterator operations run through Forward, which refuses while
 * an error is held, so a first failure, such as the end of a listing, sticks until the error is
 * reset. FilteredIterator adds stepping: in its constructor and after each Next it moves on until
 * the entry is of neither hidden type or an error stops it.
 */
#include "vfs/file_obj_delegate.h"

#include <utility>

namespace FileManagement {

// Removes one layer only: a decorator over another decorator yields that inner decorator. The
// result stays owned by the layer it came from, and a null entry comes back as null.
i_dir::iterator* UnwrapIterator(i_dir::iterator* entry) {
  auto* decorator = dynamic_cast<FileObjDelegate<i_dir::iterator>*>(entry);
  if (!decorator) return entry;
  i_dir::iterator* inner = decorator->GetInner();
  return inner ? inner : entry;
}

IteratorDelegate::IteratorDelegate(std::unique_ptr<i_dir::iterator> inner) : inner_(std::move(inner)) {
  // Reads inner_ because the move has emptied the parameter. A null iterator sets no error here;
  // the first operation on it does.
  AdoptErrorOf(inner_.get());
}

IteratorDelegate::~IteratorDelegate() = default;

template <typename Result, typename Call>
Result IteratorDelegate::Forward(Result none, Call call) {
  // Has to come first: after a successful call the error move would overwrite the held error with
  // success.
  if (HasError()) return none;
  i_dir::iterator* inner = GetInner();
  if (!inner) {
    MoveInnerError();
    return none;
  }
  // Created before the call so that its destructor moves the error after the result has been
  // computed.
  ErrorHelper move(*this);
  return call(*inner);
}

void IteratorDelegate::Next() {
  // The 0 is only a placeholder, since Forward has to return a value.
  Forward(0, [](i_dir::iterator& inner) {
    inner.Next();
    return 0;
  });
}

file_identifier* IteratorDelegate::GetID() {
  return Forward<file_identifier*>(nullptr, [](i_dir::iterator& inner) { return inner.GetID(); });
}

const Common::UChar* IteratorDelegate::GetName() {
  return Forward<const Common::UChar*>(nullptr, [](i_dir::iterator& inner) { return inner.GetName(); });
}

std::uint64_t IteratorDelegate::Reserved1() {
  return Forward<std::uint64_t>(0, [](i_dir::iterator& inner) { return inner.Reserved1(); });
}

const Common::UChar* IteratorDelegate::GetShortName() {
  return Forward<const Common::UChar*>(nullptr, [](i_dir::iterator& inner) { return inner.GetShortName(); });
}

std::uint64_t IteratorDelegate::Reserved2() {
  return Forward<std::uint64_t>(0, [](i_dir::iterator& inner) { return inner.Reserved2(); });
}

std::uint64_t IteratorDelegate::GetSize() {
  return Forward<std::uint64_t>(0, [](i_dir::iterator& inner) { return inner.GetSize(); });
}

std::uint64_t IteratorDelegate::GetAllocatedSize() {
  return Forward<std::uint64_t>(0, [](i_dir::iterator& inner) { return inner.GetAllocatedSize(); });
}

std::uint32_t IteratorDelegate::GetFileType() {
  // Forward would answer 0 for a bad decorator. Without an inner iterator and without an earlier
  // error, the first call returns 0 and sets 0x4000E, and the next one returns 137.
  if (HasError()) return kBadIteratorFileType;
  return Forward<std::uint32_t>(0, [](i_dir::iterator& inner) { return inner.GetFileType(); });
}

std::int64_t IteratorDelegate::GetModificationTime() {
  return Forward<std::int64_t>(0, [](i_dir::iterator& inner) { return inner.GetModificationTime(); });
}

std::int64_t IteratorDelegate::GetChangeTime() {
  return Forward<std::int64_t>(0, [](i_dir::iterator& inner) { return inner.GetChangeTime(); });
}

std::int64_t IteratorDelegate::GetCreationTime() {
  return Forward<std::int64_t>(0, [](i_dir::iterator& inner) { return inner.GetCreationTime(); });
}

std::int64_t IteratorDelegate::GetAccessTime() {
  return Forward<std::int64_t>(0, [](i_dir::iterator& inner) { return inner.GetAccessTime(); });
}

std::uint32_t IteratorDelegate::GetDOSAttributes() {
  return Forward<std::uint32_t>(0, [](i_dir::iterator& inner) { return inner.GetDOSAttributes(); });
}

std::uint32_t IteratorDelegate::GetUnixMode() {
  return Forward<std::uint32_t>(0, [](i_dir::iterator& inner) { return inner.GetUnixMode(); });
}

bool IteratorDelegate::IsHidden() {
  return Forward(false, [](i_dir::iterator& inner) { return inner.IsHidden(); });
}

std::uint32_t IteratorDelegate::GetUnixUid() {
  return Forward<std::uint32_t>(0, [](i_dir::iterator& inner) { return inner.GetUnixUid(); });
}

std::uint32_t IteratorDelegate::GetUnixGid() {
  return Forward<std::uint32_t>(0, [](i_dir::iterator& inner) { return inner.GetUnixGid(); });
}

std::uint64_t IteratorDelegate::Reserved3() {
  return Forward<std::uint64_t>(0, [](i_dir::iterator& inner) { return inner.Reserved3(); });
}

std::uint32_t IteratorDelegate::GetLinkCount() {
  return Forward<std::uint32_t>(0, [](i_dir::iterator& inner) { return inner.GetLinkCount(); });
}

std::uint32_t IteratorDelegate::GetDeviceMajor() {
  return Forward<std::uint32_t>(0, [](i_dir::iterator& inner) { return inner.GetDeviceMajor(); });
}

std::uint32_t IteratorDelegate::GetDeviceMinor() {
  return Forward<std::uint32_t>(0, [](i_dir::iterator& inner) { return inner.GetDeviceMinor(); });
}

std::uint64_t IteratorDelegate::Reserved4() {
  return Forward<std::uint64_t>(0, [](i_dir::iterator& inner) { return inner.Reserved4(); });
}

std::uint64_t IteratorDelegate::GetInode() {
  return Forward<std::uint64_t>(0, [](i_dir::iterator& inner) { return inner.GetInode(); });
}

const Common::UChar* IteratorDelegate::ReadSymLink() {
  return Forward<const Common::UChar*>(nullptr, [](i_dir::iterator& inner) { return inner.ReadSymLink(); });
}

namespace {

bool IsHiddenFileType(std::uint32_t type) { return type == kHiddenFileTypeA || type == kHiddenFileTypeB; }

}  // namespace

FilteredIterator::FilteredIterator(std::unique_ptr<i_dir::iterator> inner) : IteratorDelegate(std::move(inner)) {
  // The virtual calls made here reach this class's Next, not an override in a further derived
  // class. For entries of the types 132, 139 and 5, the iterator starts on the third.
  if (OnHiddenEntry()) Next();
}

bool FilteredIterator::OnHiddenEntry() {
  if (HasError()) return false;
  const std::uint32_t type = GetFileType();
  // Tested again because GetFileType can itself fail, and its result then says nothing about the
  // entry.
  return !HasError() && IsHiddenFileType(type);
}

// Moves at least once. An error makes OnHiddenEntry return false, which ends the loop.
void FilteredIterator::Next() {
  do {
    if (HasError()) return;
    // Qualified because a plain Next would call this function again.
    IteratorDelegate::Next();
  } while (OnHiddenEntry());
}

}  // namespace FileManagement
