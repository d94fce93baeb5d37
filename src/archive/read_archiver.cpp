#include "archive/read_archiver.h"

#include <utility>

namespace ArchiveServer {
namespace {

class ReadArchiverImpl final : public ReadArchiver {
 public:
  ReadArchiverImpl(std::shared_ptr<ArchiveSession> session, const std::shared_ptr<Logging::Writer>& writer)
      : session_(std::move(session)),
        log_(writer->CreateChild(Logging::MakeMessage("ReadArchiver @{}", static_cast<const void*>(this)))) {
    Logging::WriteText(*log_, 0, "Created.");
  }
  ~ReadArchiverImpl() override { Logging::WriteText(*log_, 0, "Destroyed."); }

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

 private:
  std::shared_ptr<ArchiveSession> session_;
  std::shared_ptr<Logging::Writer> log_;
};

}  // namespace

std::shared_ptr<ReadArchiver> CreateReadArchiver(std::shared_ptr<ArchiveSession> session,
                                                 const std::shared_ptr<Logging::Writer>& writer) {
  return std::make_shared<ReadArchiverImpl>(std::move(session), writer);
}

}  // namespace ArchiveServer
