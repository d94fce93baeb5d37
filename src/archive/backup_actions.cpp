/*
 * Carries out each backup operation on an item writer under one of two interchangeable policies. A
 * shared base stores items, hard links and stream sizes alike for both, while the derived classes
 * differ in how they treat changed, removed and unchanged items. Stored content flows from the
 * data reader through CopyItem into a child writer obtained from the root, properties first and
 * then stream by stream. The policies keep no fields, so whatever lasts between calls lives in the
 * root writer.
 */
#include "archive/backup_actions.h"

#include <json/value.h>

#include <string>

#include "archive/archive_errors.h"
#include "archive/archive_session.h"
#include "common/text_format.h"

namespace ArchiveServer {
namespace {

constexpr std::uint64_t kCopyBufferSize = 1048576;

// Throws instead of returning a status, so a refused operation ends before any call on the writer.
[[noreturn]] void Refuse(const char* text, const Common::ErrorLocation& location) {
  Common::ThrowError(MakeStatusError(kErrorNotSupported, text, 0, location));
}

class BackupActionsBase : public BackupActions {
 public:
  void Put(const std::shared_ptr<ItemWriter>& root, const Common::UString& path,
           const std::shared_ptr<DataReader>& reader, bool complete) override {
    // The child writer lives for this call only. If CopyItem throws, Complete is never reached, so
    // a partly copied item is not marked complete.
    std::unique_ptr<ItemWriter> child = root->AddItem(path);
    CopyItem(*reader, *child);
    if (complete) child->Complete();
  }
  void HardLink(const std::shared_ptr<ItemWriter>& root, const Common::UString& path, std::unique_ptr<LinkList> links,
                bool flag) override {
    root->ApplyHardLinks(path, std::move(links), flag);
  }
  void SetStreamSize(const std::shared_ptr<ItemWriter>& root, const Common::UString& path, std::uint8_t id,
                     std::uint64_t size) override {
    root->AddItem(path)->SetStreamSize(id, size);
  }
};

class DifferentialBackupActions final : public BackupActionsBase {
 public:
  int GetInheritanceType() override { return kDifferentialBackup; }
  void Update(const std::shared_ptr<ItemWriter>& root, const Common::UString& path,
              const std::shared_ptr<DataReader>& reader, bool complete) override {
    // An update writes the reader's full content again, just as a first store does; no difference
    // from the earlier item is worked out here.
    Put(root, path, reader, complete);
  }
  void Delete(const std::shared_ptr<ItemWriter>& root, const Common::UString& path) override { root->DeleteItem(path); }
  void DeleteStream(const std::shared_ptr<ItemWriter>& root, const Common::UString& path,
                    const std::shared_ptr<DataReader>& reader) override {
    // The reader supplies only the stream ids and its data is not read. Ids 1 and 3 give two
    // calls, and a reader without streams gives none.
    for (std::uint8_t id : reader->GetStreamIds()) root->AddItemWithEmptyStream(path, id);
  }
  void Link(const std::shared_ptr<ItemWriter>&, const Common::UString&, std::uint64_t) override {
    Refuse("Link operation is not supported in differential backup scheme.", ERROR_LOCATION_AT("Link", 1));
  }
};

class InheritanceBackupActions final : public BackupActionsBase {
 public:
  int GetInheritanceType() override { return kInheritanceBackup; }
  void Update(const std::shared_ptr<ItemWriter>&, const Common::UString&, const std::shared_ptr<DataReader>&,
              bool) override {
    Refuse("Update operation is not supported in inheritance backup scheme.", ERROR_LOCATION_AT("Update", 2));
  }
  void Delete(const std::shared_ptr<ItemWriter>&, const Common::UString&) override {
    Refuse("Delete operation is not supported in inheritance backup scheme.", ERROR_LOCATION_AT("Delete", 3));
  }
  void DeleteStream(const std::shared_ptr<ItemWriter>&, const Common::UString&,
                    const std::shared_ptr<DataReader>&) override {
    Refuse("Delete stream operation is not supported in inheritance backup scheme.",
           ERROR_LOCATION_AT("DeleteStream", 4));
  }
  void Link(const std::shared_ptr<ItemWriter>& root, const Common::UString& path, std::uint64_t sliceId) override {
    // The reference is recorded on the parent item but keeps the full path: "a/b/c" adds a
    // reference to "a/b/c" under "a/b". A path without a slash serves as its own parent.
    const std::size_t slash = path.rfind(u'/');
    const Common::UString parent = slash == Common::UString::npos ? path : path.substr(0, slash);
    std::unique_ptr<ItemWriter> child = root->AddItem(parent);
    child->AddChildReference(path, sliceId);
    child->Complete();
  }
};

}  // namespace

std::unique_ptr<BackupActions> CreateDifferentialBackupActions() {
  return std::make_unique<DifferentialBackupActions>();
}

std::unique_ptr<BackupActions> CreateInheritanceBackupActions() { return std::make_unique<InheritanceBackupActions>(); }

void CopyItem(DataReader& reader, ItemWriter& writer) {
  // Declared outside the branch because `properties` may point at it until the write below.
  Json::Value read;
  const Json::Value* properties = reader.HeldProperties();
  if (!properties) {
    reader.ReadProperties(read);
    properties = &read;
  }
  if (!properties->isNull()) writer.WriteProperties(*properties);
  for (std::uint8_t id : reader.GetStreamIds()) {
    std::unique_ptr<InputStream> in = reader.GetReadStream(id, StreamRanges());
    // A listed stream that cannot be opened fails the whole copy, before an output stream is
    // requested for it.
    if (!in) {
      Common::ThrowError(MakeStatusError(
          kErrorItemQuery,
          Common::FormatWithArgument("Failed to read blob from stream {0}.", std::to_string(id)).c_str(), 0,
          ERROR_LOCATION_AT("CopyItem", 5)));
    }
    std::unique_ptr<OutputStream> out = writer.GetWriteStream(id, reader.GetStreamRanges(id));
    for (;;) {
      std::unique_ptr<AppBackup::Buffer> buffer = in->Read(kCopyBufferSize);
      // Only a null or empty buffer ends the stream; a short one does not. An empty stream is
      // therefore still opened and closed on the writer.
      if (!buffer || buffer->GetDataSize() == 0) break;
      out->Write(*buffer);
    }
    out->Close();
  }
}

}  // namespace ArchiveServer
