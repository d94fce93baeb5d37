/*
 * Turns one directory entry into typed streams that a provider creates on request. The overload
 * taking a directory finds the entry, opens its data when that is due and hands both to the
 * overload taking an iterator, which does the writing. Small records go through WriteOneRecord,
 * one stream and one buffer each, while file data runs through the loop of BackupPlainStream. A
 * provider that answers null for a stream ends the backup there, and if it set no error the result
 * is success with the later streams left out.
 */
#include "file/backup_writer.h"

#include <cstring>
#include <memory>

#include "file/backup_file_error.h"
#include "file/backup_records.h"

namespace {

constexpr std::uint32_t kDirectoryAttribute = 0x10;
constexpr std::uint32_t kTypeTreatedAsRegular = 6;

Common::Error FileError(std::uint32_t code, Common::ErrorLocation location) {
  return Common::Error(code, FileErrors::Text(code), location);
}

// The stream of `kind`, or null with the provider's error (success when it set
// none) in `error`.
std::unique_ptr<BackupOutputStream> CreateStream(BackupStreamProvider& provider, std::int32_t kind,
                                                 Common::Error& error) {
  std::unique_ptr<BackupOutputStream> stream = provider.CreateStream(kind);
  // The provider's error is taken only on null, so after a success `error` still holds what the
  // caller put there.
  if (!stream) error = provider.TakeError();
  return stream;
}

bool IsCancelled(const BackupContext& context) { return context.callback && context.callback->IsCancelled(); }

// The UnixInfoRecord of the entry, or an empty vector when none is due.
std::vector<unsigned char> MakeUnixInfo(i_dir::iterator& entry, std::uint32_t type, std::uint32_t mode) {
  using namespace BackupRecords;
  const Common::UChar* link = nullptr;
  std::size_t linkLength = 0;
  switch (type) {
    case kFileTypeCharDevice:
    case kFileTypeBlockDevice:
    case kFileTypeFifo:
    case kFileTypeSocket: break;
    case kFileTypeSymLink:
      // A null answer leaves the length at 0, so the link still gets a record, only without a
      // target.
      link = entry.ReadSymLink();
      while (link && link[linkLength]) ++linkLength;
      // A target longer than L can count is recorded as unreadable.
      if (linkLength > 0xFFFF) linkLength = 0;
      break;
    default:
      // Only the types that reach this default go without a record when the mode is 0xFFFFFFFF;
      // devices, fifos, sockets and links are recorded with that value as their mode.
      if (mode == 0xFFFFFFFF) return {};
      break;
  }
  std::vector<unsigned char> record = NewUnixInfoRecord(type, static_cast<std::uint16_t>(linkLength));
  Store32(record.data() + kUnixInfoUid, entry.GetUnixUid());
  Store32(record.data() + kUnixInfoGid, entry.GetUnixGid());
  Store32(record.data() + kUnixInfoMode, mode);
  if (type == kFileTypeCharDevice || type == kFileTypeBlockDevice) {
    Store32(record.data() + kUnixInfoMajor, entry.GetDeviceMajor());
    Store32(record.data() + kUnixInfoMinor, entry.GetDeviceMinor());
  } else if (type == kFileTypeSymLink) {
    Store16(record.data() + kUnixInfoLinkLength, static_cast<std::uint16_t>(linkLength));
    // Each unit of the target takes two bytes, so unit 3 lands 6 bytes after kUnixInfoLinkText; no
    // terminator is written.
    for (std::size_t i = 0; i < linkLength; ++i) Store16(record.data() + kUnixInfoLinkText + 2 * i, link[i]);
  }
  return record;
}

// Creates the stream of `kind` and writes one record into it. A provider that
// answers null ends the operation: `stop` is set and its error returned.
Common::Error WriteOneRecord(BackupStreamProvider& provider, std::int32_t kind, const void* bytes, std::size_t size,
                             bool& stop) {
  Common::Error error;
  std::unique_ptr<BackupOutputStream> stream = CreateStream(provider, kind, error);
  if (!stream) {
    // `stop` tells a refused stream without an error from a finished write, since both return
    // success; callers that go on to further streams must test it as well as the error.
    stop = true;
    return error;
  }
  return WriteBackupRecord(*stream, bytes, size);
}

}  // namespace

Common::Error WriteBackupRecord(BackupOutputStream& stream, const void* bytes, std::size_t size) {
  std::unique_ptr<BackupBuffer> buffer = stream.Allocate(size);
  if (!buffer) return FileError(FileErrors::kOutOfMemory, ERROR_LOCATION_AT("WriteBackupRecord", __LINE__));
  std::memcpy(buffer->data + buffer->offset, bytes, size);
  buffer->length = size;
  stream.Write(buffer);
  // Write takes the pointer by reference and may have moved the buffer out, so it is not touched
  // after the call; resetting an empty pointer does no harm.
  buffer.reset();
  return stream.TakeError();
}

Common::Error BackupPlainStream(i_file& file, BackupOutputStream& stream, const BackupContext& context) {
  std::uint64_t total = 0;
  if (IsCancelled(context)) return MakeCanceledError(ERROR_LOCATION_AT("BackupPlainStream", __LINE__));
  for (;;) {
    // Each turn needs a new buffer because the stream may have kept the last one. Its length
    // serves first as the room for the read and is then cut down to the bytes got.
    std::unique_ptr<BackupBuffer> buffer = stream.Allocate(kBackupCopyBufferSize);
    if (!buffer) return FileError(FileErrors::kOutOfMemory, ERROR_LOCATION_AT("BackupPlainStream", __LINE__));
    std::size_t got = 0;
    file.Read(buffer->data + buffer->offset, static_cast<std::size_t>(buffer->length), got);
    if (file.HasError()) return file.TakeError();
    // A read of no bytes is the end of the data, and the buffer just allocated is dropped
    // unwritten.
    if (got == 0) return Common::NoError;
    buffer->length = got;
    if (IsCancelled(context)) return MakeCanceledError(ERROR_LOCATION_AT("BackupPlainStream", __LINE__));
    stream.Write(buffer);
    buffer.reset();
    if (stream.HasError()) return stream.TakeError();
    if (context.callback) {
      // Progress gets the running total, counted after the write succeeded. With 16384-byte
      // buffers and full reads, a file of 40000 bytes reports 16384, 32768 and 40000.
      total += got;
      context.callback->Progress(total);
      // A cancellation seen here fails the copy even when the last bytes have already been
      // written.
      if (context.callback->IsCancelled()) {
        return MakeCanceledError(ERROR_LOCATION_AT("BackupPlainStream", __LINE__));
      }
    }
  }
}

Common::Error CommonBackupFile(i_file* data, i_dir::iterator* entry, const BackupContext& context) {
  if (!entry) return FileError(FileErrors::kOpenError, ERROR_LOCATION_AT("CommonBackupFile", __LINE__));
  if (!context.provider) return FileError(FileErrors::kWriteError, ERROR_LOCATION_AT("CommonBackupFile", __LINE__));
  BackupStreamProvider& provider = *context.provider;
  const bool dataOnly = (context.flags & BackupFlags::DataOnly) != 0;
  bool stop = false;

  std::uint32_t attributes = entry->GetDOSAttributes();
  const std::uint32_t type = entry->GetFileType();
  // The value 0xFFFFFFFF is replaced by one derived from the type: 0x10 above 127, otherwise 0.
  // The result is both stored in the Attributes stream and used below to decide whether Times is
  // due.
  if (attributes == 0xFFFFFFFF) attributes = type > 127 ? kDirectoryAttribute : 0;

  if (!dataOnly) {
    unsigned char bytes[4];
    BackupRecords::Store32(bytes, attributes);
    Common::Error error = WriteOneRecord(provider, BackupStreamKind::Attributes, bytes, sizeof bytes, stop);
    if (error.IsFailure() || stop) return error;
  }

  // An empty file still gets its Data stream, with no writes in it; only a null `data` leaves the
  // stream out.
  if (data) {
    Common::Error error;
    std::unique_ptr<BackupOutputStream> stream = CreateStream(provider, BackupStreamKind::Data, error);
    if (!stream) return error;
    error = BackupPlainStream(*data, *stream, context);
    if (error.IsFailure()) return error;
  }

  if (dataOnly) {
    entry->GetUnixMode();
    return Common::NoError;
  }
  if (!(attributes & kDirectoryAttribute)) {
    const std::int64_t modification = entry->GetModificationTime();
    const std::int64_t creation = entry->GetCreationTime();
    // One nonzero time is enough for the stream, and the other is then stored as 0. Modification
    // takes the first 8 bytes and creation the next 8.
    if (modification != 0 || creation != 0) {
      unsigned char bytes[16];
      BackupRecords::Store64(bytes, static_cast<std::uint64_t>(modification));
      BackupRecords::Store64(bytes + 8, static_cast<std::uint64_t>(creation));
      Common::Error error = WriteOneRecord(provider, BackupStreamKind::Times, bytes, sizeof bytes, stop);
      if (error.IsFailure() || stop) return error;
    }
  }
  const std::uint32_t mode = entry->GetUnixMode();
  const std::vector<unsigned char> record = MakeUnixInfo(*entry, type, mode);
  // An empty record means that none is due, which is a normal end and not an error.
  if (record.empty()) return Common::NoError;
  return WriteOneRecord(provider, BackupStreamKind::UnixInfo, record.data(), record.size(), stop);
}

Common::Error CommonBackupFile(i_dir& directory, const Common::UChar* name, const BackupContext& context) {
  std::unique_ptr<i_dir::iterator> entry(name ? directory.GetIterator(name) : directory.GetSelfIterator());
  if (!entry) return directory.TakeError();
  const std::uint32_t type = entry->GetFileType();
  std::unique_ptr<ri_file> data;
  // With a null name the data is never opened, whatever the type. An entry without data under
  // DataOnly therefore succeeds without creating a stream.
  if (name && (type == kFileTypeRegular || type == kTypeTreatedAsRegular) && !(context.flags & BackupFlags::SkipData)) {
    data.reset(directory.OpenI(entry.get(), 1));
    if (!data) return directory.TakeError();
  }
  Common::Error result = CommonBackupFile(data.get(), entry.get(), context);
  if (result.IsSuccess()) return Common::NoError;
  return MakeBackupFileError(result, directory.GetFullPath(), entry->GetName(),
                             ERROR_LOCATION_AT("CommonBackupFile", __LINE__));
}
