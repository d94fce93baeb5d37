// Internal to the archivers: the read operations of ReadArchiver answered by
// an archive session. The read archiver and the read-write archiver both
// derive from it, so the forwarding is written once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "archive/archive_session.h"
#include "archive/read_archiver.h"

namespace ArchiveServer {

// `Interface` is ReadArchiver or an interface derived from it.
template <typename Interface>
class SessionReadForwarder : public Interface {
 public:
  Common::UString GetArchiveId() override { return session_->GetArchiveId(); }
  bool FindLastSlice(SliceInfo& info) override { return session_->FindLastSlice(info); }
  SliceList ListSlices(const SliceQuery& query) override { return session_->ListSlices(query); }
  Common::UString GetMeta(MetaId id) override { return session_->GetMeta(id); }
  bool GetEncryptionAlgorithm() override { return session_->GetEncryptionAlgorithm(); }
  bool UseEncryptionPassword(const std::string& passwordId, const Common::UString& password) override {
    return session_->UseEncryptionPassword(passwordId, password);
  }
  std::shared_ptr<ArchiveScheme> GetScheme(std::uint64_t sliceId) override { return session_->GetScheme(sliceId); }
  std::shared_ptr<ItemsReader> CreateItemsReader(const Common::UString& path, std::uint32_t kind,
                                                 const PageOffset& offset, std::uint64_t sliceId, std::int32_t depth,
                                                 bool showDeleted, bool showChanges) override {
    return session_->CreateItemsReader(path, kind, offset, sliceId, depth, showDeleted, showChanges);
  }
  HeldReads HoldReads() override { return session_->HoldReads(); }
  ContentVersion GetContentVersion() override { return session_->GetContentVersion(); }

 protected:
  explicit SessionReadForwarder(std::shared_ptr<ArchiveSession> session) : session_(std::move(session)) {}

  const std::shared_ptr<ArchiveSession> session_;
};

}  // namespace ArchiveServer
