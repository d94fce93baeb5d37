// The ZIP file of one download as an input stream. The stream pulls the
// download's blobs one at a time from a blob iterator, names each through the
// path naming rules, copies its bytes through unchanged (stored entries) and
// interleaves the records of zip_records.h: local header, data and data
// descriptor per entry, then the central directory and the end records. Its
// length is never known in advance: GetSize answers kUnknownSize and a read
// that yields an empty buffer marks the end.
//
// Every entry's CRC-32 and sizes come from the bytes its blob's stream
// actually delivered, and every offset from the bytes the stream actually
// handed out, so a blob stream whose declared size is unknown or wrong still
// gives a valid file.
//
// Read gives at most the size asked for; headers, descriptors and the end
// block that do not fit are handed out over as many reads as they need.
// Records and short entries are gathered into one buffer; a read that
// starts with entry data hands out the buffer the blob stream read it into,
// and a read that holds records ends before an entry whose declared size
// does not fit in it, so that the data of large entries is never copied. An
// error of the iterator, the naming rules, the archive or a blob stream
// passes out of Read as Common::Error (the bytes gathered by that read are
// dropped) and ends the stream; after it, Read answers no buffer. A blob
// without a stream (a binary the backup holds no bytes of, whose binary
// route answers 404) gets no entry, so that the file stays whole. Not
// thread-safe: one reader at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "archive/data_reader.h"
#include "concurrency/buffer.h"
#include "download/excluded_prefixes.h"
#include "download/zip_records.h"

namespace Http {
class InTaskScheduler;
}

namespace ArchiveServer {

class BlobIterator;
class DownloadBlobCursor;
class ReadArchiver;
class Tracer;

// A buffer filled from several sources in turn, up to the capacity it was
// made with; its size is what was filled so far.
class CombinedBuffer : public AppBackup::Buffer {
 public:
  explicit CombinedBuffer(std::uint64_t capacity);

  std::uint8_t* GetData() override { return data_.get(); }
  std::uint64_t GetDataSize() override { return filled_; }

  // Copies as much of `source` from `position` on as fits; answers the count
  // (0 when full or when the source has nothing from `position` on).
  std::uint64_t Append(AppBackup::Buffer& source, std::uint64_t position);
  std::uint64_t GetRoom() const { return capacity_ - filled_; }

 private:
  std::uint64_t filled_ = 0;
  std::uint64_t capacity_;
  std::unique_ptr<std::uint8_t[]> data_;
};

class MultiItemZipStream : public InputStream {
 public:
  // The ZIP of the blobs of `itemPaths` (archive data paths) in the backup
  // `slice`, found through `cursor` (standing at the roots of the backup's
  // scheme and the download scheme). Asks the archiver for the backup's
  // scheme (its error leaves the constructor) and calls `prolong` once;
  // `prolong` is called again at the start of every Read. The scheduler is
  // only held.
  MultiItemZipStream(std::shared_ptr<ReadArchiver> archiver, std::shared_ptr<const std::vector<std::string>> itemPaths,
                     bool showDeleted, std::shared_ptr<Http::InTaskScheduler> scheduler, std::uint64_t slice,
                     std::shared_ptr<const ExcludedPrefixes> excludedPrefixes,
                     std::shared_ptr<DownloadBlobCursor> cursor, std::shared_ptr<Tracer> tracer,
                     std::function<void()> prolong);
  // The same over a given blob iterator.
  MultiItemZipStream(std::unique_ptr<BlobIterator> iterator, std::shared_ptr<ReadArchiver> archiver,
                     std::uint64_t slice, bool showDeleted, std::shared_ptr<const ExcludedPrefixes> excludedPrefixes,
                     std::shared_ptr<Tracer> tracer, std::function<void()> prolong);
  ~MultiItemZipStream() override;

  // The next at most `size` bytes (a CombinedBuffer, or the blob stream's
  // own buffer); empty once the file is complete; none after an abort.
  std::unique_ptr<AppBackup::Buffer> Read(std::uint64_t size) override;
  std::uint64_t GetSize() override { return kUnknownSize; }

 private:
  enum class State { kNextBlob, kEntryData, kDescriptor, kCentralDirectory, kFinished, kAborted };

  MultiItemZipStream(std::shared_ptr<ReadArchiver> archiver, std::uint64_t slice, bool showDeleted,
                     std::shared_ptr<const ExcludedPrefixes> excludedPrefixes, std::shared_ptr<Tracer> tracer,
                     std::function<void()> prolong);

  // One step of the state machine; none may leave bytes pending that were
  // not produced by it.
  void StartNextEntry();
  void ReadEntryData(std::uint64_t room);
  void FinishEntry();
  void WriteEnd();
  // The bytes the current entry's stream declared and has not delivered yet.
  std::uint64_t DeclaredRest() const;

  std::shared_ptr<ReadArchiver> archiver_;
  std::uint64_t slice_;
  bool showDeleted_;
  std::shared_ptr<const ExcludedPrefixes> excludedPrefixes_;
  std::shared_ptr<Tracer> tracer_;
  std::function<void()> prolong_;
  // Held for the life of the stream, not used by it.
  std::shared_ptr<Http::InTaskScheduler> scheduler_;
  std::shared_ptr<const std::vector<std::string>> itemPaths_;

  std::unique_ptr<BlobIterator> iterator_;
  std::unique_ptr<InputStream> currentStream_;
  ZipCentralDirectory directory_;
  ZipFileRecord* currentRecord_ = nullptr;
  std::unique_ptr<AppBackup::Buffer> pending_;
  std::uint64_t pendingPosition_ = 0;
  State state_ = State::kNextBlob;
  std::uint64_t entryCount_ = 0;
  // Data bytes the current entry's stream delivered so far.
  std::uint64_t entryBytes_ = 0;
  // Bytes handed out so far: the offset of the next local header.
  std::uint64_t bytesEmitted_ = 0;
};

}  // namespace ArchiveServer
