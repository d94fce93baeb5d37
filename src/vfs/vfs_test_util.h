// Test helpers of the virtual file system: a scripted directory and iterator
// that record what they are asked, and error checks.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/utf8.h"
#include "file/dir.h"
#include "vfs/vfs_base.h"

namespace FileManagement::Testing {

template <typename T>
std::unique_ptr<T> Own(T* object) {
  return std::unique_ptr<T>(object);
}

inline std::string U8(const Common::UString& text) { return Common::ConvertToUtf8(text); }
inline std::string U8(const Common::UChar* text) { return text ? U8(Common::UString(text)) : "<none>"; }

// Runs `f`, which must throw a Common::Error with `code`; returns the error.
template <typename F>
Common::Error Thrown(F f, std::uint32_t code) {
  try {
    f();
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.GetCode(), code) << U8(e.Describe());
    return e;
  }
  ADD_FAILURE() << "no error thrown";
  return Common::Error();
}

// Expects `f` to throw an error of `code`.
template <typename F>
void ExpectThrown(F f, std::uint32_t code) {
  Common::IgnoreError(Thrown(f, code));
}

inline Common::Error FileError(std::uint32_t code) {
  return Common::Error(code, FileErrors::Text(code), ERROR_LOCATION);
}

struct FakeEntry {
  Common::UString name;
  std::uint32_t type = kFileTypeRegular;
};

// Lists fixed entries; the end is the sticky error 0x40002.
class FakeIterator : public i_dir::iterator {
 public:
  explicit FakeIterator(std::vector<FakeEntry> entries) : entries_(std::move(entries)) {
    if (entries_.empty()) SetLastError(FileError(FileErrors::kEndOfFile));
  }
  void Next() override {
    if (HasError()) return;
    if (++position_ >= entries_.size()) SetLastError(FileError(FileErrors::kEndOfFile));
  }
  file_identifier* GetID() override { return nullptr; }
  const Common::UChar* GetName() override { return Current() ? Current()->name.c_str() : nullptr; }
  std::uint64_t GetSize() override { return 0; }
  std::uint32_t GetFileType() override { return Current() ? Current()->type : 0; }

 private:
  const FakeEntry* Current() const { return position_ < entries_.size() ? &entries_[position_] : nullptr; }
  std::vector<FakeEntry> entries_;
  std::size_t position_ = 0;
};

// What the fake directories of one test were asked, shared by all of them.
struct FakeLog {
  std::vector<Common::UString> openedDirs;
  int credentialRequests = 0;
  std::uint64_t requestCode = 0;
  Common::UString userName, password, path;
  bool pathGiven = false;
};

// A directory whose path is only text: sub-directories always open (a name
// is appended), listings give `entries`, a control call records a
// credentials request and ends with `ioctlError`. With `failOpens` every
// open fails with 0x40011.
class FakeDir : public i_dir {
 public:
  struct Script {
    std::vector<FakeEntry> entries;
    std::uint32_t ioctlError = FileErrors::kNotSupported;
    bool failOpens = false;
  };

  FakeDir(Common::UString path, std::shared_ptr<Script> script, std::shared_ptr<FakeLog> log)
      : path_(std::move(path)), script_(std::move(script)), log_(std::move(log)) {}

  ri_file* OpenI(const Common::UChar*, int) override { return Refuse<ri_file>(); }
  ri_file* OpenI(iterator*, int) override { return Refuse<ri_file>(); }
  ri_file* OpenI(const file_identifier*, int) override { return Refuse<ri_file>(); }
  i_dir* OpenDir(const Common::UChar* name) override {
    log_->openedDirs.push_back(name);
    if (script_->failOpens) return Refuse<i_dir>();
    ResetLastError();
    const Common::UString text(name);
    return new FakeDir(text == u"." ? path_ : path_ + text + u"/", script_, log_);
  }
  i_dir* OpenDir(iterator* entry) override {
    const Common::UChar* name = entry ? entry->GetName() : nullptr;
    return name ? OpenDir(name) : Refuse<i_dir>();
  }
  i_dir* OpenDir(const file_identifier*) override { return Refuse<i_dir>(); }
  i_dir* OpenDirOfFile(const Common::UChar**) override { return Refuse<i_dir>(); }
  iterator* GetIterator() override {
    if (script_->failOpens) return Refuse<iterator>();
    return new FakeIterator(script_->entries);
  }
  iterator* GetIterator(const Common::UChar*) override { return Refuse<iterator>(); }
  iterator* GetIterator(const file_identifier*) override { return Refuse<iterator>(); }
  iterator* GetSelfIterator() override { return new FakeIterator({{Common::UString(u"self"), kFileTypeDirectory}}); }
  const Common::UChar* GetFullPath() override { return path_.c_str(); }
  int CompareDir(i_dir* other) override { return other == this ? 0 : 2; }
  int CompareIDs(const file_identifier*, const file_identifier*) override { return 0; }
  bool IsPathSeparator(Common::UChar c) override { return c == u'/'; }
  Common::UChar GetPathSeparator() override { return u'/'; }
  void IOCTL(void* request) override {
    const auto* credentials = static_cast<const CredentialsRequest*>(request);
    ++log_->credentialRequests;
    log_->requestCode = credentials->code;
    log_->userName = credentials->userName;
    log_->password = credentials->password;
    log_->pathGiven = credentials->path != nullptr;
    if (credentials->path) log_->path = *credentials->path;
    if (script_->ioctlError) {
      SetLastError(FileError(script_->ioctlError));
    } else {
      ResetLastError();
    }
  }

 private:
  template <typename T>
  T* Refuse() {
    SetLastError(FileError(FileErrors::kNotFound));
    return nullptr;
  }

  Common::UString path_;
  std::shared_ptr<Script> script_;
  std::shared_ptr<FakeLog> log_;
};

// The names a listing gives, in order; the iterator must end cleanly.
inline std::vector<std::string> ListNames(i_dir::iterator* entry) {
  std::vector<std::string> names;
  if (!entry) return names;
  while (!entry->HasError()) {
    names.push_back(U8(entry->GetName()));
    entry->Next();
  }
  EXPECT_EQ(entry->LastError().GetCode(), FileErrors::kEndOfFile);
  return names;
}

}  // namespace FileManagement::Testing
