// The login session's handle on one archive while a client backs data up
// into it: the read operations of a read archiver plus the backup operations.
// The backup (a slice and its root item writer) starts on the first operation
// that needs it; every backup operation runs under the archiver's lock and is
// handed to the backup policy with the root writer. Close ends the backup,
// with or without committing it. Lock order: the archiver's lock before the
// session's.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "archive/archive_scheme.h"
#include "archive/backup_actions.h"
#include "archive/read_archiver.h"
#include "archive/stream_range.h"
#include "http/archive_tracer.h"

namespace ArchiveServer {

class ReadWriteArchiver : public ReadArchiver {
 public:
  virtual std::shared_ptr<ArchiveScheme> GetBackupScheme() = 0;
  virtual void Put(const Common::UString& path, const std::shared_ptr<DataReader>& reader, bool complete) = 0;
  virtual void HardLink(const Common::UString& path, std::unique_ptr<LinkList> links, bool flag) = 0;
  virtual void SetStreamSize(const Common::UString& path, std::uint8_t id, std::uint64_t size) = 0;
  virtual void Update(const Common::UString& path, const std::shared_ptr<DataReader>& reader, bool complete) = 0;
  virtual void Delete(const Common::UString& path) = 0;
  virtual void DeleteStream(const Common::UString& path, const std::shared_ptr<DataReader>& reader) = 0;
  virtual void Link(const Common::UString& path, std::uint64_t sliceId) = 0;
  virtual void Close(bool withCommit) = 0;
  // Whether any backup operation other than DeleteStream ran since creation.
  virtual bool IsModified() = 0;
  // Starts the backup first, so the answer is the slice this archiver writes.
  virtual bool FindOpenedSlice(SliceInfo& info) = 0;
  // The bytes of binary streams this backup has written, by item path and
  // stream id, as covered ranges (stream_range.h): the data route notes each
  // piece it stored, so that completing an object can tell whether its
  // binaries are whole. SetStreamSize clips a stream's ranges, DeleteStream
  // and Delete forget them; they live as long as the archiver.
  virtual void NoteWrittenRange(const Common::UString& path, std::uint8_t id, const StreamRange& range) = 0;
  // Null when nothing was noted for the stream.
  virtual std::optional<StreamRanges> GetWrittenRanges(const Common::UString& path, std::uint8_t id) = 0;
  virtual void SetMeta(MetaId id, const Common::UString& value) = 0;
  virtual void SetEncryptionAlgorithm(const std::string& passwordId, const Common::UString& password) = 0;
};

std::shared_ptr<ReadWriteArchiver> CreateReadWriteArchiver(std::shared_ptr<ArchiveSession> session,
                                                           std::unique_ptr<BackupActions> policy,
                                                           std::shared_ptr<ArchiveScheme> scheme,
                                                           std::shared_ptr<Tracer> tracer);

}  // namespace ArchiveServer
