/*
 * Supplies the default heap buffer of an output stream, whose memory lives exactly as long as the
 * buffer object, and the error for cancelled work.
 */
#include "file/backup_context.h"

#include <new>

namespace {

class HeapBackupBuffer : public BackupBuffer {
 public:
  explicit HeapBackupBuffer(std::unique_ptr<unsigned char[]> bytes) : bytes_(std::move(bytes)) {}

 private:
  std::unique_ptr<unsigned char[]> bytes_;
};

}  // namespace

std::unique_ptr<BackupBuffer> BackupOutputStream::Allocate(std::size_t size) {
  std::unique_ptr<unsigned char[]> bytes(new (std::nothrow) unsigned char[size ? size : 1]);
  if (!bytes) return nullptr;
  // Taken before the move below, which leaves `bytes` null.
  unsigned char* data = bytes.get();
  auto buffer = std::make_unique<HeapBackupBuffer>(std::move(bytes));
  buffer->data = data;
  buffer->length = size;
  return buffer;
}

Common::Error MakeCanceledError(Common::ErrorLocation location) {
  return Common::Error(FileErrors::kCanceled, FileErrors::Text(FileErrors::kCanceled), location);
}
