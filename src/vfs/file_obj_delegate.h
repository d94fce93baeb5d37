// Forwarding decorators of the file library's objects.
//
// A decorator owns an inner object of the same interface and forwards every
// operation to it. On leaving each forwarded operation (also a failed one) the
// inner object's last error is moved into the decorator and the inner object
// is left at success, so callers test the decorator as they would test the
// object itself. Without an inner object an operation refuses with 0x4000E
// "The operation is not supported.". A decorator made over a bad object takes
// that object's error at once.
//
// FilteredIterator hides the entries of the special file types 132 and 139
// from a listing. Decorators belong to one thread at a time.
#pragma once

#include <cstdint>
#include <memory>

#include "common/error.h"
#include "common/non_copyable.h"
#include "file/dir.h"
#include "file/file.h"

namespace FileManagement {

// File types hidden from decorated listings, and the type a bad filtered
// iterator reports.
inline constexpr std::uint32_t kHiddenFileTypeA = 132;
inline constexpr std::uint32_t kHiddenFileTypeB = 139;
inline constexpr std::uint32_t kBadIteratorFileType = 137;

template <class Object>
class FileObjDelegate : public Object {
 public:
  // The decorated object, or none.
  virtual Object* GetInner() { return nullptr; }

  // The inner object's control call; its outcome is moved as usual.
  void IOCTL(void* request) override {
    ErrorHelper move(*this);
    if (Object* inner = GetInner()) inner->IOCTL(request);
  }

 protected:
  // Does the error move when it leaves scope.
  class ErrorHelper : public Common::NonCopyable {
   public:
    explicit ErrorHelper(FileObjDelegate& owner) : owner_(owner) {}
    ~ErrorHelper() { owner_.MoveInnerError(); }

   private:
    FileObjDelegate& owner_;
  };

  // The inner object's last error becomes the decorator's (replacing it);
  // without an inner object the decorator's error becomes 0x4000E.
  void MoveInnerError() {
    if (Object* inner = GetInner()) {
      this->SetLastError(inner->TakeError());
    } else {
      this->SetLastError(Common::Error(FileErrors::kNotSupported, FileErrors::Text(FileErrors::kNotSupported),
                                       ERROR_LOCATION_AT("~ErrorHelper", 51)));
    }
  }

  // Takes over the failure of a bad object the decorator was made over.
  void AdoptErrorOf(file_object* inner) {
    if (inner && inner->HasError()) this->SetLastError(inner->TakeError());
  }
};

// The inner iterator of an iterator decorator (the argument itself when it is
// none or has none), for handing entries back to the file library.
i_dir::iterator* UnwrapIterator(i_dir::iterator* entry);

// Forwards every iterator operation. While the decorator is bad (for example
// at the end of a listing) nothing reaches the inner iterator and the result
// is none, 0 or false (the file type 137).
class IteratorDelegate : public FileObjDelegate<i_dir::iterator> {
 public:
  explicit IteratorDelegate(std::unique_ptr<i_dir::iterator> inner);
  ~IteratorDelegate() override;

  i_dir::iterator* GetInner() override { return inner_.get(); }

  void Next() override;
  file_identifier* GetID() override;
  const Common::UChar* GetName() override;
  std::uint64_t Reserved1() override;
  const Common::UChar* GetShortName() override;
  std::uint64_t Reserved2() override;
  std::uint64_t GetSize() override;
  std::uint64_t GetAllocatedSize() override;
  std::uint32_t GetFileType() override;
  std::int64_t GetModificationTime() override;
  std::int64_t GetChangeTime() override;
  std::int64_t GetCreationTime() override;
  std::int64_t GetAccessTime() override;
  std::uint32_t GetDOSAttributes() override;
  std::uint32_t GetUnixMode() override;
  bool IsHidden() override;
  std::uint32_t GetUnixUid() override;
  std::uint32_t GetUnixGid() override;
  std::uint64_t Reserved3() override;
  std::uint32_t GetLinkCount() override;
  std::uint32_t GetDeviceMajor() override;
  std::uint32_t GetDeviceMinor() override;
  std::uint64_t Reserved4() override;
  std::uint64_t GetInode() override;
  const Common::UChar* ReadSymLink() override;

 private:
  template <typename Result, typename Call>
  Result Forward(Result none, Call call);

  std::unique_ptr<i_dir::iterator> inner_;
};

// Skips the entries of the types 132 and 139, also a first one.
class FilteredIterator : public IteratorDelegate {
 public:
  explicit FilteredIterator(std::unique_ptr<i_dir::iterator> inner);

  void Next() override;

 private:
  // True when the decorator is good and stands on a hidden entry.
  bool OnHiddenEntry();
};

}  // namespace FileManagement
