/*
 * Restores one named entry of a backup below a given directory. PosixRestoreFile checks the name
 * and each folder on the way before a processor exists, so a refused name stops before any chunk
 * is read. The processor receives the parent directory and the last component, and DoRestore runs
 * the stream through it. For each chunk the common base class works first; extended attribute
 * chunks are then read here record by record and set on the entry by path.
 */
#include "file/posix_restore.h"

#include <linux/limits.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/code_page.h"
#include "file/backup_records.h"
#include "file/file_error.h"
#include "file/posix_dir.h"
#include "file/restore_chunk_processor.h"

namespace {

// For failures that come from the data, not from a system call: errno is left out because it would
// say nothing about them.
Common::Error FileError(std::uint32_t code, Common::ErrorLocation location) {
  return Common::Error(code, FileErrors::Text(code), location);
}

bool IsUserAttribute(const char* name) { return std::strncmp(name, "user.", 5) == 0; }

class PosixRestoreChunkProcessor : public RestoreHelpers::CommonRestoreChunkProcessor {
 public:
  PosixRestoreChunkProcessor(posix_dir& dir, const Common::UChar* name, bool privileged)
      : CommonRestoreChunkProcessor(std::make_unique<RestoreTarget>(dir, name, privileged)),
        dirPath_(dir.GetFullPath() ? dir.GetFullPath() : u""),
        name_(name) {}

  Common::Error ProcessChunk(std::uint8_t kind, std::unique_ptr<i_file>& chunk, const BackupContext& context) override {
    // A null full path became an empty one in the constructor, which cannot return an error, so it
    // is reported here.
    if (dirPath_.empty()) return FileError(FileErrors::kReadError, ERROR_LOCATION_AT("ProcessChunk", __LINE__));
    Common::Error error = CommonRestoreChunkProcessor::ProcessChunk(kind, chunk, context);
    if (error.IsFailure() || kind != BackupStreamKind::ExtendedAttributes) return error;
    // The full path already ends in a slash, so the name is appended directly.
    std::unique_ptr<char[]> path = Common::UnicodeToLocale((dirPath_ + name_).c_str());
    if (!path) return FileError(FileErrors::kOutOfMemory, ERROR_LOCATION_AT("ProcessChunk", __LINE__));
    for (;;) {
      error = SetNextAttribute(*chunk, path.get());
      if (error.IsFailure() || finished_) return error;
    }
  }

 private:
  // Reads one XattrRecord and sets it; `finished_` when the chunk has ended.
  Common::Error SetNextAttribute(i_file& chunk, const char* path) {
    using namespace BackupRecords;
    unsigned char header[kXattrHeaderSize];
    const std::size_t got = ReadUpTo(chunk, header, sizeof header);
    if (chunk.HasError()) return chunk.TakeError();
    // Assigned anew for each record, so a true left by an earlier chunk does no harm.
    finished_ = got == 0;
    if (finished_) return Common::NoError;
    // No bytes at all is the regular end; a partial header means that the record was cut off.
    if (got != sizeof header) return FileError(FileErrors::kEndOfFile, ERROR_LOCATION_AT("ProcessChunk", __LINE__));
    // The header holds a two-byte name length and, from offset 2, an eight-byte value length. The
    // name can thus take at most 65535 bytes.
    const std::size_t nameSize = Load16(header);
    const std::uint64_t valueSize = Load64(header + 2);
    // No file system keeps a larger value: refused before anything is reserved.
    if (valueSize > XATTR_SIZE_MAX)
      return FileError(FileErrors::kCorrupted, ERROR_LOCATION_AT("ProcessChunk", __LINE__));
    // The extra zero byte ends the name, as the stored length need not include a terminator.
    std::vector<char> name(nameSize + 1, 0);
    std::vector<unsigned char> value(static_cast<std::size_t>(valueSize));
    chunk.Read(name.data(), nameSize);
    if (chunk.HasError()) return chunk.TakeError();
    if (!value.empty()) chunk.Read(value.data(), value.size());
    if (chunk.HasError()) return chunk.TakeError();
    // Tested only after name and value have been read, so the chunk stands at the next record when
    // an attribute is skipped.
    if (!IsUserAttribute(name.data())) return Common::NoError;
    // The l variant sets the attribute on a link itself instead of its target; flags 0 creates or
    // replaces.
    if (::lsetxattr(path, name.data(), value.data(), value.size(), 0) != 0) {
      return MakeFileError(FileErrors::kWriteError, path, name.data(), ERROR_LOCATION_AT("SetXattr", __LINE__));
    }
    return Common::NoError;
  }

  Common::UString dirPath_;
  Common::UString name_;
  bool finished_ = false;
};

Common::Error RefusedName(const std::string& path) {
  return MakePathError(FileErrors::kOpenError, path.c_str(), ERROR_LOCATION_AT("PosixRestoreFile", __LINE__));
}

}  // namespace

Common::Error PosixRestoreFile(posix_dir& directory, const Common::UChar* name, const BackupContext& context) {
  if (!name) return RefusedName(directory.Path());
  // Split into components; an absolute name starts with an empty one.
  std::vector<Common::UString> parts(1);
  // a/b gives two parts. /etc gives an empty part and etc, and a//b or a trailing slash also
  // yields an empty part, which the check below refuses just like .. .
  for (const Common::UChar* c = name; *c; ++c) {
    if (*c == u'/') {
      parts.emplace_back();
    } else {
      parts.back().push_back(*c);
    }
  }
  for (const Common::UString& part : parts) {
    if (!IsSafeEntryName(part.c_str())) return RefusedName(directory.Path());
  }
  const Common::UChar* leaf = name;
  for (const Common::UChar* c = name; *c; ++c) {
    if (*c == u'/') leaf = c + 1;
  }

  // Every folder on the way must be a real directory, never a link.
  std::unique_ptr<posix_dir> parent;
  if (parts.size() > 1) {
    Common::UString way;
    // Stops before the last part. For a/b/c it checks a, then a/b, and at i = 1 makes a/b the
    // parent.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      if (i) way.push_back(u'/');
      way += parts[i];
      std::string path;
      directory.GetPath(path, way.c_str());
      if (directory.HasError()) return directory.TakeError();
      struct stat st {};
      // stat would follow a link to a directory and accept it; lstat sees the link itself.
      if (::lstat(path.c_str(), &st) != 0) {
        return MakeFileError(FileErrors::kOpenError, path.c_str(), nullptr,
                             ERROR_LOCATION_AT("PosixRestoreFile", __LINE__));
      }
      if (!S_ISDIR(st.st_mode)) return RefusedName(path);
      if (i + 2 == parts.size()) parent = std::make_unique<posix_dir>(path);
    }
  }

  // The flag alone is not enough: the effective user must be root as well.
  const bool privileged = (context.flags & BackupFlags::RestorePrivileged) && ::geteuid() == 0;
  // parent is declared outside the loop and so outlives the processor, which receives the
  // directory by reference.
  PosixRestoreChunkProcessor processor(parent ? *parent : directory, leaf, privileged);
  return processor.DoRestore(context);
}
