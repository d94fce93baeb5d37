// The item writer over the archive engine: writes the items of the open slice
// of an archive binding. The root writer has no item and the empty path.
#pragma once

#include <cstdint>
#include <memory>

#include "archive/archive_api_remote.h"
#include "archive/item_writer.h"
#include "archive/kelvet_statistics.h"
#include "common/ustring.h"
#include "http/archive_tracer.h"

namespace ArchiveServer {

class KelvetItemWriter final : public ItemWriter {
 public:
  // lastSliceId: the archive's last slice when the backup started, or
  // kLastSliceId when it had none.
  KelvetItemWriter(std::shared_ptr<Kelvet::Remote::Archive> archive, std::shared_ptr<Kelvet::Remote::Item> item,
                   Common::UString path, std::uint64_t lastSliceId, std::shared_ptr<Tracer> tracer,
                   std::shared_ptr<KelvetStatistics> statistics);
  ~KelvetItemWriter() override;

  void WriteProperties(const Json::Value& properties) override;
  std::unique_ptr<OutputStream> GetWriteStream(std::uint8_t id, const StreamRanges& ranges) override;
  std::unique_ptr<ItemWriter> AddItem(const Common::UString& name) override;
  // Unlike a plain trace, a reference to an item that is incomplete in the
  // last slice is an error: the new backup would silently miss the item.
  void AddChildReference(const Common::UString& path, std::uint64_t sliceId) override;
  void ApplyHardLinks(const Common::UString& path, std::unique_ptr<LinkList> links, bool flag) override;
  void DeleteItem(const Common::UString& name) override;
  void AddItemWithEmptyStream(const Common::UString& name, std::uint8_t id) override;
  void SetStreamSize(std::uint8_t id, std::uint64_t size) override;
  void Complete() override;

 private:
  Common::UString ChildPath(const Common::UString& name) const;
  Kelvet::Remote::Item& RequireItem() const;

  std::shared_ptr<Kelvet::Remote::Archive> archive_;
  std::shared_ptr<Kelvet::Remote::Item> item_;
  Common::UString path_;
  std::uint64_t lastSliceId_;
  std::shared_ptr<Tracer> tracer_;
  std::shared_ptr<KelvetStatistics> statistics_;
  StatisticsCount count_;
};

// The compact JSON text of the properties stream: no blanks, then a line feed.
std::string FormatPropertiesText(const Json::Value& properties);

}  // namespace ArchiveServer
