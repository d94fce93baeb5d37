// Whole-file and known-folder helpers over the file library: read or write a
// whole file, test whether a path exists, create a folder with its parents,
// name the program's folders by number. Paths are UTF-16 with '/' as
// separator; relative paths start at the working directory (OpenWorkingDir).
// Every failure is thrown as a Common::Error of facility 0x25E whose reason is
// the file library's error and whose field "path" names the path.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "common/error.h"
#include "common/ustring.h"
#include "file/dir.h"

namespace FileUtilsErrors {
inline constexpr std::uint32_t kUnknownFolder = 0x25E0001;
inline constexpr std::uint32_t kCannotStat = 0x25E0002;
inline constexpr std::uint32_t kCannotCreateFile = 0x25E000A;
inline constexpr std::uint32_t kCannotOpen = 0x25E000B;
inline constexpr std::uint32_t kCannotCreateDirectory = 0x25E000F;
inline constexpr std::uint32_t kCannotEvaluateSize = 0x25E0010;
inline constexpr std::uint32_t kTooLarge = 0x25E0011;
inline constexpr std::uint32_t kCannotRead = 0x25E0012;
inline constexpr std::uint32_t kCannotWrite = 0x25E0013;
}  // namespace FileUtilsErrors

// The bytes of a whole file; an empty file has no array.
struct BinaryData {
  std::shared_ptr<unsigned char[]> data;
  std::uint64_t size = 0;
};

// Opens a file for reading (locked shared as a whole); `fullPath` receives
// its full path. Throws 0x25E000B.
std::unique_ptr<ri_file> OpenFileI(const Common::UString& path, Common::UString& fullPath);

// Files above 2147483647 bytes are refused before anything is allocated.
// Throws 0x25E000B, 0x25E0010, 0x25E0011, 0x25E0012.
BinaryData ReadBinaryFile(const Common::UString& path);

// Creates or replaces the file with exactly these bytes. With `rights` the
// file gets their permission bits, also when it existed (for files that hold
// secrets: {0, 0600}). Throws 0x25E000A, 0x25E0013.
void WriteBinaryFile(const Common::UString& path, const void* data, std::uint64_t size,
                     const access_rights* rights = nullptr);

// True when the entry exists, whatever its kind; false when it or a folder on
// the way is missing. Throws 0x25E0002 for other failures.
bool FileExist(const Common::UString& path);

// Creates the folder and every missing parent; `rights`, when given, are the
// folder's own access rights if it is created. Throws 0x25E000F.
void CreateDirectory(const Common::UString& path, const access_rights* rights = nullptr);

// Rights of a folder of log files: the logs name users and archives, so other
// users get no access.
inline constexpr access_rights kLogFolderRights{0, 0750};

// 0 the program's folder, 1 the working directory, 2 the temporary folder,
// 3 "/usr/local", 4 the program's data folder below it, 5 the folder of
// /proc/self/exe. Ids 1 to 3 end with '/'. Throws 0x25E0001 for other ids.
Common::UString QueryDirectoryFullPathByID(unsigned id);
Common::UString QueryFileFullPathByID(unsigned id, const Common::UString& name);

// The text before the last '/' (the whole text when there is none).
Common::UString GetParentPath(const Common::UString& path);
// folder + '/' (unless it already ends with one) + name.
Common::UString JoinPath(const Common::UString& folder, const Common::UString& name);

// Internals shared by the two source units.
namespace FileUtilsDetail {
// A path error of facility 0x25E with its catalog text (none for kUnknownFolder).
Common::Error MakeUtilsError(std::uint32_t code, const Common::UString* path, Common::ErrorLocation location);
// Throws the object's last error when it holds one.
void ThrowIfError(file_object* object);
std::unique_ptr<rio_dir> OpenDirectory(const Common::UString& path);
// The directory of a file path and the file's name within it.
std::pair<std::unique_ptr<rio_dir>, Common::UString> OpenDirectoryOfFile(const Common::UString& path);
// Throws when the directory does not exist.
void CheckDirectory(i_dir* directory);
}  // namespace FileUtilsDetail
