/*
 * Turns a root directory object into a VFS and builds the URIs and files that depend on it.
 * OpenRootDir is the hub: OpenDir, CreateFile and GetEntryUri call it for a fresh directory and
 * work on that, so credentials must be set before the calls that should use them. Paths travel as
 * the query of the VFS's URI. Errors are kept on directory objects until ThrowIfError turns them
 * into exceptions, so the object that was asked must still exist at that point.
 */
#include "vfs/vfs_base.h"

#include <utility>

#include "common/message_catalog.h"
#include "common/safe_assert.h"
#include "common/trace.h"
#include "file/posix_dir.h"
#include "net/uri_parts.h"
#include "net/uri_utils.h"
#include "vfs/file_obj_delegate.h"
#include "vfs/open_checks.h"

namespace FileManagement {

namespace {

const Common::ErrorFieldKind kPathKind("path,$module", {{"path", Common::ErrorFieldType::WideText}});

// Types up to 127 are handled as non-directories: their paths lose a trailing separator and their
// URIs come from the name alone, without an open.
constexpr std::uint32_t kDirectoryTypeLimit = 127;
constexpr std::uint32_t kListedDirectoryType = 142;

[[noreturn]] void ThrowFileError(std::uint32_t code, Common::ErrorLocation location) {
  Common::ThrowError(Common::Error(code, FileErrors::Text(code), location));
}

}  // namespace

std::unique_ptr<i_dir> VFS::OpenDir(const Common::UString& path) {
  std::unique_ptr<i_dir> root = OpenRootDir();
  if (path.empty()) return root;
  std::unique_ptr<i_dir> sub(root->OpenDir(path.c_str()));
  // The new directory may be null, and then the root is the object left to hold the error.
  ThrowIfError(sub.get(), *root);
  return sub;
}

bool OSFilesBasedPathSeparator::IsPathSeparator(Common::UChar c) { return OpenWorkingDir()->IsPathSeparator(c); }

Common::UChar OSFilesBasedPathSeparator::GetPathSeparator() { return OpenWorkingDir()->GetPathSeparator(); }

Common::UString ReplaceUriQuery(const Common::UString& uri, const Common::UString& query) {
  Common::UriParts parts(uri);
  parts.SetQuery(query);
  return Common::UnparseUri(parts);
}

Common::UString JoinPath(const Common::UString& directory, const Common::UString& name, PathSeparator& separator) {
  Common::UString result = directory;
  // The empty check also guards back(), which needs a non-empty string. "/a" and "/a/" joined with
  // "n" both give "/a/n", while "" gives just "n".
  if (!result.empty() && !separator.IsPathSeparator(result.back())) result.push_back(separator.GetPathSeparator());
  return result + name;
}

Common::UString GetDirPathText(i_dir& directory) {
  const Common::UChar* path = directory.GetFullPath();
  if (!path || !path[0]) return Common::UString();
  Common::UString text(path);
  std::unique_ptr<i_dir::iterator> self(directory.GetSelfIterator());
  // Without a usable self entry the type is unknown, so the path stays as reported: a missing "x"
  // that reports "x/" keeps its separator.
  if (!self || self->HasError()) return text;
  // The size test keeps a lone "/" from becoming empty, which callers read as having no path.
  if (self->GetFileType() <= kDirectoryTypeLimit && text.size() > 1 && directory.IsPathSeparator(text.back())) {
    text.pop_back();
  }
  return text;
}

bool DirExists(i_dir& directory) {
  std::unique_ptr<i_dir::iterator> self(directory.GetSelfIterator());
  if (!self) return false;
  // For this type an own entry is not enough: the directory must also give an iterator over its
  // contents. Other types count as existing once the self entry is there.
  if (self->GetFileType() == kListedDirectoryType) {
    std::unique_ptr<i_dir::iterator> all(directory.GetIterator());
    if (!all) return false;
  }
  return true;
}

void SetDirCredentials(i_dir& directory, const Common::UString& userName, const Common::UString& password,
                       const Common::UString& path, bool force) {
  if (!force && userName.empty()) return;
  // The request only borrows the texts, so the strings behind it must live until IOCTL returns.
  CredentialsRequest request{kCredentialsRequestCode, userName.c_str(), password.c_str(),
                             path.empty() ? nullptr : &path};
  directory.IOCTL(&request);
  // The outcome is read from the directory's error, not from the IOCTL result. Taking it also
  // decides what the caller sees: the three codes below are dropped here, any other is traced and
  // thrown.
  Common::Error error = directory.TakeError();
  const std::uint32_t code = error.GetCode();
  if (code == 0 || code == FileErrors::kNotSupported || code == FileErrors::kAlreadyExists) return;
  Common::TraceError(Common::kTraceDebug, error);
  Common::ThrowError(error);
}

Common::UString MakeIDByIter(const Common::UString& uri, i_dir::iterator& entry) {
  const Common::UChar* name = entry.GetName();
  // This must come before JoinPath, because a UString cannot be built from a null pointer.
  if (!name) ThrowFileError(FileErrors::kNotFound, ERROR_LOCATION_AT("MakeIDByIter", 175));
  Common::UriParts parts(uri);
  OSFilesBasedPathSeparator separator;
  // The name is joined unescaped and UnparseUri does the escaping: query "/tmp/" and name "a b"
  // end as "?/tmp/a%20b".
  parts.SetQuery(JoinPath(parts.Query, name, separator));
  return Common::UnparseUri(parts);
}

std::unique_ptr<ro_file> CreateFile(VFS& vfs, bool openExisting, int shareFlag) {
  std::unique_ptr<i_dir> root = vfs.OpenRootDir();
  // Only an open needs an existing target; a create may be about to make it.
  if (openExisting && !DirExists(*root)) {
    Common::ThrowError(Common::Error(FileErrors::kNotFound, Common::GetMessageText(Common::Msg::VfsBrowseDirFailed),
                                     kPathKind, {GetDirPathText(*root)}, ERROR_LOCATION_AT("CreateFile", 241)));
  }
  Common::UString path = GetDirPathText(*root);
  if (path.empty()) ThrowFileError(FileErrors::kCreateError, ERROR_LOCATION_AT("CreateFile", 247));
  // A separator that GetDirPathText left in place means the path was not recognised as a file, so
  // an open is refused. A create drops it: "/tmp/made/" becomes the file "made" in "/tmp".
  if (root->IsPathSeparator(path.back())) {
    if (openExisting) ThrowFileError(FileErrors::kCreateError, ERROR_LOCATION_AT("CreateFile", 255));
    path.pop_back();
  }
  // The parent moves `name` to the file's own name within it.
  const Common::UChar* name = path.c_str();
  // The name points into `path`, so `path` must stay unchanged from here until the file is opened
  // or created.
  std::unique_ptr<i_dir> parent(root->OpenDirOfFile(&name));
  ThrowIfError(parent.get(), *root);
  std::unique_ptr<rio_dir> writable(parent->OpenRIODir());
  ThrowIfError(writable.get(), *parent);
  std::unique_ptr<ro_file> file(openExisting ? writable->OpenO(name, shareFlag)
                                             : writable->Create(name, shareFlag, nullptr));
  ThrowIfError(file.get(), *writable);
  return file;
}

void SimpleVFSBase::SetCredentials(const std::pair<Common::UString, Common::UString>& credentials) {
  userName_ = credentials.first;
  password_ = credentials.second;
}

std::unique_ptr<ro_file> SimpleVFSBase::CreateFile(bool openExisting) {
  // The qualified name is needed because the member function hides the free one.
  return FileManagement::CreateFile(*this, openExisting, 0);
}

std::unique_ptr<ro_file> SimpleVFSBase::CreateFileUnlocked(bool openExisting) {
  return FileManagement::CreateFile(*this, openExisting, 1);
}

Common::UString SimpleVFSBase::GetEntryUri(i_dir::iterator& entry) {
  if (entry.GetFileType() <= kDirectoryTypeLimit) return MakeIDByIter(GetUri(), entry);
  std::unique_ptr<i_dir> root = OpenRootDir();
  // Opening the entry lets the directory report its own path, so a directory "sub" gives a URI
  // ending in "/sub/". If the open yields nothing, the name is joined to the VFS's URI instead.
  std::unique_ptr<i_dir> sub(root->OpenDir(UnwrapIterator(&entry)));
  if (sub) return GetDirUri(*sub);
  return MakeIDByIter(GetUri(), entry);
}

Common::UString SimpleVFSBase::GetDirUri(i_dir& directory) {
  return ReplaceUriQuery(GetUri(), GetDirPathText(directory));
}

namespace {

// A VFS made without a directory object opens nothing.
[[noreturn]] void ThrowNoRootDirectory() { ThrowFileError(FileErrors::kOpenError, ERROR_LOCATION); }

class SimpleVFS : public SimpleVFSBase {
 public:
  SimpleVFS(std::unique_ptr<i_dir> directory, const Common::UString& uri) : VfsDir(std::move(directory)), uri_(uri) {
    // The assertion does not end construction: a VFS without a directory can still give its URI,
    // and OpenRootDir is where it throws.
    if (!VfsDir.get()) Common::SafeAssertFailed("VfsDir.get()", __FILE__, 49);
  }

  Common::UString GetUri() override { return uri_; }

  std::unique_ptr<i_dir> OpenRootDir() override {
    if (!VfsDir) ThrowNoRootDirectory();
    // Opening "." gives each caller an object of its own, while VfsDir stays here for later calls.
    std::unique_ptr<i_dir> directory(VfsDir->OpenDir(u"."));
    ThrowIfError(directory.get(), *VfsDir);
    SetDirCredentials(*directory, userName_, password_, Common::UString(), false);
    return directory;
  }

  void GetProperties(std::map<Common::UString, Common::UString>&) override {}

 private:
  std::unique_ptr<i_dir> VfsDir;
  Common::UString uri_;
};

class SimpleVFS2 : public SimpleVFSBase {
 public:
  SimpleVFS2(const Common::UString& uri, std::unique_ptr<i_dir> root, const Common::UString& location)
      : uri_(uri), Root(std::move(root)), location_(location) {
    if (!Root.get()) Common::SafeAssertFailed("Root.get()", __FILE__, 84);
  }

  Common::UString GetUri() override { return ReplaceUriQuery(uri_, location_); }

  std::unique_ptr<i_dir> OpenRootDir() override {
    if (!Root) ThrowNoRootDirectory();
    const Common::UString path = LocationPath();
    std::unique_ptr<i_dir> directory;
    if (path.empty()) {
      directory.reset(Root->OpenDir(u"."));
    } else {
      // The credentials go to Root together with the path, before the open, so that they are in
      // place when the path is reached. SimpleVFS instead hands them to the directory it has just
      // opened.
      SetDirCredentials(*Root, userName_, password_, path, false);
      directory.reset(Root->OpenDir(path.c_str()));
    }
    ThrowIfError(directory.get(), *Root);
    return directory;
  }

  void GetProperties(std::map<Common::UString, Common::UString>&) override {}

 private:
  // The location as a path: a "file:" URI without host gives its decoded
  // text after the scheme, one with a host "\\host" and its path; any other
  // text is the path itself.
  Common::UString LocationPath() const {
    constexpr Common::UStringView kFileScheme = u"file:";
    if (Common::UStringView(location_).substr(0, kFileScheme.size()) != kFileScheme) return location_;
    Common::UriParts parts(location_);
    if (parts.Host.empty()) return Common::PercentDecode(Common::UStringView(location_).substr(kFileScheme.size()));
    return u"\\\\" + parts.Host + parts.Path;
  }

  Common::UString uri_;
  std::unique_ptr<i_dir> Root;
  Common::UString location_;
};

}  // namespace

std::unique_ptr<VFS> CreateSimpleVFS(std::unique_ptr<i_dir> directory, const Common::UString& uri) {
  return std::make_unique<SimpleVFS>(std::move(directory), uri);
}

std::unique_ptr<VFS> CreateSimpleVFS2(const Common::UString& uri, std::unique_ptr<i_dir> root,
                                      const Common::UString& location) {
  return std::make_unique<SimpleVFS2>(uri, std::move(root), location);
}

}  // namespace FileManagement
