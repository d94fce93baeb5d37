// Whole-file reading and writing.
#include <climits>
#include <new>

#include "file/file_utils.h"

using namespace FileUtilsDetail;

// `fullPath` is an output that the caller reuses in its own errors. It starts as the path given,
// so a failure before the directory is resolved still has a path to name; later it becomes the
// directory's full path plus the file name.
std::unique_ptr<ri_file> OpenFileI(const Common::UString& path, Common::UString& fullPath) {
  fullPath = path;
  try {
    auto [directory, name] = OpenDirectoryOfFile(path);
    const Common::UChar* folder = directory->GetFullPath();
    fullPath = (folder ? Common::UString(folder) : Common::UString()) + name;
    CheckDirectory(directory.get());
    std::unique_ptr<ri_file> file(directory->OpenI(name.c_str(), 0));
    ThrowIfError(directory.get());
    if (file) ThrowIfError(file.get());
    return file;
  } catch (const Common::Error& error) {
    Common::Error wrapped = MakeUtilsError(FileUtilsErrors::kCannotOpen, &fullPath, ERROR_LOCATION_AT("OpenFileI", 48));
    wrapped.AddReason(error);
    throw wrapped;
  }
}

BinaryData ReadBinaryFile(const Common::UString& path) {
  Common::UString fullPath;
  std::unique_ptr<ri_file> file = OpenFileI(path, fullPath);
  // Callers pass `withReason` as false where the file object reported no error and a size
  // comparison alone found the trouble.
  const auto fail = [&](std::uint32_t code, Common::ErrorLocation location, bool withReason) {
    Common::Error error = MakeUtilsError(code, &fullPath, location);
    if (withReason) error.AddReason(TakeLastError(file.get()));
    throw error;
  };
  const std::int64_t size = file->GetSize();
  if (file->HasError()) fail(FileUtilsErrors::kCannotEvaluateSize, ERROR_LOCATION_AT("ReadBinaryFile", 89), true);
  if (size == 0) return {};
  // 2147483647 bytes still pass; one more is refused before anything is allocated.
  if (size > INT_MAX) fail(FileUtilsErrors::kTooLarge, ERROR_LOCATION_AT("ReadBinaryFile", 97), false);
  BinaryData result;
  try {
    result.data.reset(new unsigned char[static_cast<std::size_t>(size)]);
  } catch (const std::bad_alloc&) {
    Common::Error error = MakeUtilsError(FileUtilsErrors::kCannotRead, &fullPath, ERROR_LOCATION);
    error.AddReason(Common::OutOfMemoryError());
    throw error;
  }
  std::size_t got = 0;
  file->Read(result.data.get(), static_cast<std::size_t>(size), got);
  if (file->HasError()) fail(FileUtilsErrors::kCannotRead, ERROR_LOCATION_AT("ReadBinaryFile", 105), true);
  // A read can end early without an error, for example with 60 of 100 bytes when the file shrank
  // after GetSize. A partial buffer is not returned.
  if (got != static_cast<std::size_t>(size)) {
    fail(FileUtilsErrors::kCannotRead, ERROR_LOCATION_AT("ReadBinaryFile", 109), false);
  }
  result.size = got;
  return result;
}

void WriteBinaryFile(const Common::UString& path, const void* data, std::uint64_t size, const access_rights* rights) {
  auto [directory, name] = OpenDirectoryOfFile(path);
  std::unique_ptr<ro_file> file(directory->Create(name.c_str(), 0, rights));
  // Both steps share the check below, so a failed rights change is also reported as
  // kCannotCreateFile, before any data is written.
  if (rights && !directory->HasError()) directory->SetAccessRights(name.c_str(), rights);
  if (directory->HasError()) {
    Common::Error error =
        MakeUtilsError(FileUtilsErrors::kCannotCreateFile, &path, ERROR_LOCATION_AT("WriteBinaryFile", 126));
    error.AddReason(TakeLastError(directory.get()));
    throw error;
  }
  // The file has been created by now; with a zero size `data` is not touched.
  if (size == 0) return;
  std::size_t written = 0;
  file->Write(data, static_cast<std::size_t>(size), written);
  if (file->HasError()) {
    Common::Error error =
        MakeUtilsError(FileUtilsErrors::kCannotWrite, &path, ERROR_LOCATION_AT("WriteBinaryFile", 134));
    error.AddReason(TakeLastError(file.get()));
    throw error;
  }
  // The comparison uses the full 64-bit size, so a size cut down by the cast to size_t is caught
  // as well.
  if (written != size) {
    throw MakeUtilsError(FileUtilsErrors::kCannotWrite, &path, ERROR_LOCATION_AT("WriteBinaryFile", 138));
  }
}
