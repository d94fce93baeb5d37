// Existence tests, folder creation and the program's known folders.
#include <unistd.h>

#include "common/code_page.h"
#include "common/message_catalog.h"
#include "common/module_path.h"
#include "file/file_utils.h"
#include "file/memory_file.h"
#include "file/posix_dir.h"

namespace FileUtilsDetail {

namespace {

const Common::ErrorFieldKind kPathKind("path,$module", {{"path", Common::ErrorFieldType::WideText}});

// Message text for a code, or null for a code not listed here, such as kUnknownFolder.
const Common::UChar* TextOf(std::uint32_t code) {
  switch (code) {
    case FileUtilsErrors::kCannotStat: return Common::GetMessageText(Common::Msg::CannotStatFile);
    case FileUtilsErrors::kCannotCreateFile: return Common::GetMessageText(Common::Msg::CannotCreateFile);
    case FileUtilsErrors::kCannotOpen: return Common::GetMessageText(Common::Msg::CannotOpenFile);
    case FileUtilsErrors::kCannotCreateDirectory: return Common::GetMessageText(Common::Msg::CannotCreateDirectory);
    case FileUtilsErrors::kCannotEvaluateSize: return Common::GetMessageText(Common::Msg::CannotEvaluateFileSize);
    case FileUtilsErrors::kTooLarge: return Common::GetMessageText(Common::Msg::FileTooLargeForMemory);
    case FileUtilsErrors::kCannotRead: return Common::GetMessageText(Common::Msg::CannotReadFile);
    case FileUtilsErrors::kCannotWrite: return Common::GetMessageText(Common::Msg::CannotWriteFile);
    default: return nullptr;
  }
}

}  // namespace

// Without a path the error carries just its code and location; with one it also gets the message
// text and the path as a field.
Common::Error MakeUtilsError(std::uint32_t code, const Common::UString* path, Common::ErrorLocation location) {
  if (!path) return Common::Error(code, location);
  return Common::Error(code, TextOf(code), kPathKind, {*path}, location);
}

// Turns the error recorded on an object into an exception. The file library's calls record
// failures on the object they were made on, so this has to be given that object, not the one
// returned; `object` must not be null.
void ThrowIfError(file_object* object) {
  if (object->HasError()) Common::ThrowError(TakeLastError(object));
}

// Success does not mean that the directory exists: CreateDirectory opens its target this way
// before creating it. CheckDirectory makes that test.
std::unique_ptr<rio_dir> OpenDirectory(const Common::UString& path) {
  std::unique_ptr<posix_dir> working = OpenWorkingDir();
  std::unique_ptr<rio_dir> directory(working->OpenDir(path.c_str()));
  ThrowIfError(working.get());
  return directory;
}

std::pair<std::unique_ptr<rio_dir>, Common::UString> OpenDirectoryOfFile(const Common::UString& path) {
  std::unique_ptr<posix_dir> working = OpenWorkingDir();
  // Passed by address so that OpenDirOfFile can move it on to the entry's name; the name is then
  // copied into the result, which therefore does not depend on `path`.
  const Common::UChar* name = path.c_str();
  std::unique_ptr<rio_dir> directory(working->OpenDirOfFile(&name));
  ThrowIfError(working.get());
  return {std::move(directory), Common::UString(name)};
}

void CheckDirectory(i_dir* directory) {
  std::unique_ptr<i_dir::iterator> self(directory->GetSelfIterator());
  // A failure to get the iterator is recorded on the directory, a later one on the iterator, so
  // both are checked.
  ThrowIfError(directory);
  if (self) ThrowIfError(self.get());
}

namespace {

std::unique_ptr<rio_dir> OpenSpecialDirectory(unsigned id) {
  std::unique_ptr<posix_dir> working = OpenWorkingDir();
  std::unique_ptr<rio_dir> directory(working->OpenSpecialDir(id));
  ThrowIfError(working.get());
  return directory;
}

Common::UString FullPathOf(rio_dir* directory) {
  const Common::UChar* path = directory->GetFullPath();
  ThrowIfError(directory);
  // Copies the text, because the callers below pass a temporary directory that is destroyed as
  // soon as they return.
  return path ? Common::UString(path) : Common::UString();
}

Common::UString GetDirectoryFullPath(const Common::UString& path) { return FullPathOf(OpenDirectory(path).get()); }

Common::UString GetSpecialDirectoryFullPath(unsigned id) { return FullPathOf(OpenSpecialDirectory(id).get()); }

// Wraps any error of `action` as `code` with the caller's path.
template <typename Action>
auto Wrapped(std::uint32_t code, const Common::UString& path, Common::ErrorLocation location, Action action) {
  try {
    return action();
  } catch (const Common::Error& error) {
    Common::Error wrapped = MakeUtilsError(code, &path, location);
    wrapped.AddReason(error);
    throw wrapped;
  }
}

}  // namespace

}  // namespace FileUtilsDetail

using namespace FileUtilsDetail;

// Looks up the containing folder first and then the entry in it, without testing the entry's type,
// so a directory counts as well. Errors thrown while opening the folder and errors recorded on it
// end up in `failure` and are judged by the same rule.
bool FileExist(const Common::UString& path) {
  Common::Error failure;
  try {
    auto [directory, name] = OpenDirectoryOfFile(path);
    std::unique_ptr<i_dir::iterator> self(directory->GetSelfIterator());
    if (!directory->HasError()) {
      std::unique_ptr<i_dir::iterator> entry(directory->GetIterator(name.c_str()));
      if (!directory->HasError()) return true;
    }
    failure = TakeLastError(directory.get());
  } catch (const Common::Error& error) {
    failure = error;
  }
  // These two codes mean "not there"; anything else leaves the question open and is thrown as
  // kCannotStat.
  if (failure.GetCode() == FileErrors::kNotFound || failure.GetCode() == FileErrors::kOpenError) return false;
  Common::Error wrapped = MakeUtilsError(FileUtilsErrors::kCannotStat, &path, ERROR_LOCATION_AT("FileExist", 311));
  wrapped.AddReason(failure);
  throw wrapped;
}

void CreateDirectory(const Common::UString& path, const access_rights* rights) {
  Wrapped(FileUtilsErrors::kCannotCreateDirectory, path, ERROR_LOCATION_AT("CreateDirectory", 337), [&] {
    std::unique_ptr<rio_dir> directory = OpenDirectory(path);
    const Common::Error error = CreateDirRecursive(directory.get(), rights);
    if (error.IsFailure()) Common::ThrowError(error);
    // CreateDirRecursive also accepts "already exists", so the directory is asked for its own
    // entry once more before success is reported.
    ThrowIfError(directory.get());
    CheckDirectory(directory.get());
  });
}

// "/a/b" gives "/a" and "/a" gives an empty string; a path without a slash comes back unchanged.
Common::UString GetParentPath(const Common::UString& path) {
  const std::size_t slash = path.rfind(u'/');
  return slash == Common::UString::npos ? path : path.substr(0, slash);
}

// Adds a slash unless the folder ends in one: "a" and "a/" with "b" both give "a/b". An empty
// folder gives "/b", which undoes GetParentPath for top-level entries.
Common::UString JoinPath(const Common::UString& folder, const Common::UString& name) {
  Common::UString joined = folder;
  if (joined.empty() || joined.back() != u'/') joined.push_back(u'/');
  return joined + name;
}

Common::UString QueryDirectoryFullPathByID(unsigned id) {
  switch (id) {
    case 0: {
      const Common::UString module = GetModulePathW();
      // Cuts off the file name: "/opt/x/app" gives "/opt/x".
      const std::size_t slash = module.rfind(u'/');
      return slash == Common::UString::npos ? Common::UString() : module.substr(0, slash);
    }
    case 1: return GetDirectoryFullPath(u".");
    case 2: return GetSpecialDirectoryFullPath(149);
    case 3: return GetSpecialDirectoryFullPath(143);
    case 4: return JoinPath(GetSpecialDirectoryFullPath(143), Common::GetMessageText(Common::Msg::MakerFolderName));
    case 5: {
      char link[4096];
      // readlink does not terminate its result, so the length n is passed on. On failure `target`
      // stays empty and so does the answer.
      const ssize_t n = ::readlink("/proc/self/exe", link, sizeof(link) - 1);
      Common::UString target;
      if (n > 0) Common::ConvertFromOemCodePage(target, link, static_cast<std::size_t>(n));
      const std::size_t slash = target.rfind(u'/');
      return slash == Common::UString::npos ? Common::UString() : target.substr(0, slash);
    }
    default:
      // Nothing is returned after the switch, so this call must not come back.
      Common::ThrowError(MakeUtilsError(FileUtilsErrors::kUnknownFolder, nullptr,
                                        ERROR_LOCATION_AT("QueryDirectoryFullPathByID", 68)));
  }
}

Common::UString QueryFileFullPathByID(unsigned id, const Common::UString& name) {
  return JoinPath(QueryDirectoryFullPathByID(id), name);
}
