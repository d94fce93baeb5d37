/*
 * Backs up one directory entry: the common streams first, then one record per extended attribute,
 * then the inode flags. The entry's path is rebuilt from the directory and its iterator, because
 * the attribute calls need a narrow path. An error in the common streams or in reading or writing
 * an attribute ends the backup, while attributes that cannot be listed and inode flags that cannot
 * be read are left out.
 */
#include "file/posix_backup.h"

#include <fcntl.h>
#include <sys/xattr.h>

#include <cstring>
#include <memory>

#include "common/code_page.h"
#include "file/backup_records.h"
#include "file/backup_writer.h"
#include "file/file_error.h"
#include "file/posix_dir.h"

namespace {

// The inode flags of a regular file or directory, or 0 when they cannot be read.
std::uint32_t ReadInodeFlags(posix_dir& directory, const std::string& path) {
  std::unique_ptr<posix_file> file(directory.Open(path, O_RDONLY | O_NOFOLLOW, 1, 0));
  if (!file) return 0;
  FileFlagsRequest request(false);
  file->IOCTL(&request);
  if (TakeLastError(*file).IsFailure()) return 0;
  return request.flags;
}

}  // namespace

Common::Error GetXattr(const char* path, const char* attribute, void* buffer, std::size_t capacity, ssize_t& size) {
  // A capacity of 0 makes the system call return the value's size without copying it.
  size = ::lgetxattr(path, attribute, buffer, buffer ? capacity : 0);
  if (size == -1) {
    return MakeFileError(FileErrors::kReadError, path, attribute, ERROR_LOCATION_AT("GetXattr", __LINE__));
  }
  return Common::NoError;
}

Common::Error GetXAttrNameList(const char* path, std::vector<std::string>& names) {
  names.clear();
  const ssize_t size = ::llistxattr(path, nullptr, 0);
  std::unique_ptr<char[]> list;
  bool listed = size >= 0;
  if (listed && size > 0) {
    list = std::make_unique<char[]>(static_cast<std::size_t>(size));
    // The list may change between the two calls, so a different size counts as a failure.
    listed = ::llistxattr(path, list.get(), static_cast<std::size_t>(size)) == size;
  }
  if (!listed) {
    return MakeFileError(FileErrors::kNotSupported, path, nullptr, ERROR_LOCATION_AT("GetXAttrNameList", __LINE__));
  }
  // Names lie back to back, each ended by a zero byte: "user.a" and "user.b" take 14 bytes and
  // start at 0 and 7.
  for (ssize_t at = 0; at < size;) {
    const char* name = list.get() + at;
    const std::size_t length = ::strnlen(name, static_cast<std::size_t>(size - at));
    if (length > 0) names.emplace_back(name, length);
    at += static_cast<ssize_t>(length) + 1;
  }
  return Common::NoError;
}

Common::Error PosixBackupFile(posix_dir& directory, const Common::UChar* name, const BackupContext& context) {
  Common::Error error = CommonBackupFile(directory, name, context);
  if (error.IsFailure()) return error;
  std::unique_ptr<i_dir::iterator> entry(name ? directory.GetIterator(name) : directory.GetSelfIterator());
  if (!entry) return directory.TakeError();

  Common::UString widePath = directory.GetFullPath();
  if (name) {
    const Common::UChar* entryName = entry->GetName();
    // Appended without a separator, so the directory's full path has to end with a slash.
    widePath += entryName ? entryName : u"";
  }
  std::unique_ptr<char[]> narrow = Common::UnicodeToLocale(widePath.c_str());
  const std::string path = narrow ? narrow.get() : "";

  {
    // Created before the names are known, so an entry without attributes still gets this stream,
    // empty. The enclosing block closes it before the inode flags stream is created.
    std::unique_ptr<BackupOutputStream> stream = context.provider->CreateStream(BackupStreamKind::ExtendedAttributes);
    if (!stream) return context.provider->TakeError();
    std::vector<std::string> names;
    (void)GetXAttrNameList(path.c_str(), names);  // an entry that cannot be listed has no attributes
    for (const std::string& attribute : names) {
      ssize_t size = 0;
      error = GetXattr(path.c_str(), attribute.c_str(), nullptr, 0, size);
      if (error.IsFailure()) return error;
      // Layout: header, name with its zero byte, value. For "user.a" the value starts 7 bytes
      // after the header.
      const std::size_t valueAt = BackupRecords::kXattrHeaderSize + attribute.size() + 1;
      std::unique_ptr<BackupBuffer> buffer = stream->Allocate(valueAt + static_cast<std::size_t>(size));
      if (!buffer) {
        return Common::Error(FileErrors::kOutOfMemory, FileErrors::Text(FileErrors::kOutOfMemory),
                             ERROR_LOCATION_AT("PosixBackupFile", __LINE__));
      }
      unsigned char* record = buffer->data + buffer->offset;
      ssize_t actual = 0;
      error = GetXattr(path.c_str(), attribute.c_str(), record + valueAt, static_cast<std::size_t>(size), actual);
      if (error.IsFailure()) return error;
      BackupRecords::Store16(record, static_cast<std::uint16_t>(attribute.size() + 1));
      BackupRecords::Store64(record + 2, static_cast<std::uint64_t>(actual));
      std::memcpy(record + BackupRecords::kXattrHeaderSize, attribute.c_str(), attribute.size() + 1);
      // The value may have shrunk since its size was queried, so the length comes from the second
      // call.
      buffer->length = valueAt + static_cast<std::size_t>(actual);
      stream->Write(buffer);
      buffer.reset();
      // Write returns no result; its failure is recorded on the stream.
      error = stream->TakeError();
      if (error.IsFailure()) return error;
    }
  }

  const std::uint32_t type = entry->GetFileType();
  // Other types are not opened: opening a FIFO for reading, for example, would block until a
  // writer appears.
  if (type == kFileTypeRegular || type == kFileTypeDirectory) {
    // Failures here are not reported: the entry simply has no inode flags.
    const std::uint32_t flags = ReadInodeFlags(directory, path);
    // 0 stands for both "none set" and "could not be read"; neither gets a stream.
    if (flags != 0) {
      if (std::unique_ptr<BackupOutputStream> stream = context.provider->CreateStream(BackupStreamKind::InodeFlags)) {
        unsigned char bytes[4];
        BackupRecords::Store32(bytes, flags);
        (void)WriteBackupRecord(*stream, bytes, sizeof bytes);
      } else {
        // Inode flags are optional: an entry without them is still backed up.
        Common::IgnoreError(context.provider->TakeError());
      }
    }
  }
  return Common::NoError;
}
