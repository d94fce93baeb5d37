// The read-only face of an archive that browsing, restoring and downloading
// see: the read operations of an archive session, nothing more. The read-write
// archiver offers the same face over its own session.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "archive/archive_session.h"
#include "archive/content_memo.h"
#include "common/non_copyable.h"
#include "common/ustring.h"
#include "http/archive_logging_writer.h"

namespace ArchiveServer {

// The operations that read an archive that needs no password.
class UnencryptedReadArchiver : public Common::NonCopyable {
 public:
  virtual ~UnencryptedReadArchiver() = default;
  virtual Common::UString GetArchiveId() = 0;
  virtual bool FindLastSlice(SliceInfo& info) = 0;
  virtual SliceList ListSlices(const SliceQuery& query) = 0;
  virtual Common::UString GetMeta(MetaId id) = 0;
  virtual bool GetEncryptionAlgorithm() = 0;
};

// Adds the password and the content of the backups.
class ReadArchiver : public UnencryptedReadArchiver {
 public:
  virtual bool UseEncryptionPassword(const std::string& passwordId, const Common::UString& password) = 0;
  virtual std::shared_ptr<ArchiveScheme> GetScheme(std::uint64_t sliceId) = 0;
  virtual std::shared_ptr<ItemsReader> CreateItemsReader(const Common::UString& path, std::uint32_t kind,
                                                         const PageOffset& offset, std::uint64_t sliceId,
                                                         std::int32_t depth, bool showDeleted, bool showChanges) = 0;
  // The reads of the archive's session held together on this thread (see
  // ArchiveSession::HoldReads); empty where there is no engine to hold.
  [[nodiscard]] virtual HeldReads HoldReads() { return {}; }
  // The content this thread's next reads see (ArchiveSession::
  // GetContentVersion); unknown where there is no engine to ask.
  [[nodiscard]] virtual ContentVersion GetContentVersion() { return {}; }
  // Values derived from the content, kept as long as this archiver; none
  // where nothing is kept.
  [[nodiscard]] virtual ContentMemo* GetContentMemo() { return nullptr; }
};

// Forwards every operation to the session (in practice a delayed session
// opened for reading) and keeps a content memo; logs "Created." and
// "Destroyed." through a child of `writer`. Takes no lock of its own beyond
// the memo's.
std::shared_ptr<ReadArchiver> CreateReadArchiver(std::shared_ptr<ArchiveSession> session,
                                                 const std::shared_ptr<Logging::Writer>& writer);

}  // namespace ArchiveServer
