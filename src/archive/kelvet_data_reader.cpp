#include "archive/kelvet_data_reader.h"

#include <json/json.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive_errors.h"
#include "common/safe_assert.h"
#include "http/json_text.h"

namespace ArchiveServer {

namespace {

// The filled part of a read buffer.
class ReducedSizeBuffer final : public AppBackup::Buffer {
 public:
  ReducedSizeBuffer(std::unique_ptr<AppBackup::Buffer> buffer, std::uint64_t size)
      : Buffer_(std::move(buffer)), Size_(size) {}
  std::uint8_t* GetData() override { return Buffer_->GetData(); }
  std::uint64_t GetDataSize() override {
    if (!(Buffer_->GetDataSize() >= Size_)) SAFE_ASSERT(Buffer_->GetDataSize() >= Size_);
    return Size_;
  }

 private:
  std::unique_ptr<AppBackup::Buffer> Buffer_;
  std::uint64_t Size_;
};

class ItemInputStream final : public InputStream {
 public:
  ItemInputStream(std::shared_ptr<Kelvet::Remote::Archive> archive, std::shared_ptr<Kelvet::Remote::ItemStream> stream,
                  StreamRanges ranges, std::shared_ptr<KelvetStatistics> statistics)
      : archive_(std::move(archive)),
        stream_(std::move(stream)),
        cursor_(std::move(ranges)),
        statistics_(std::move(statistics)),
        count_(statistics_ ? &statistics_->inputStreams : nullptr) {
    SAFE_ASSERT(archive_);
  }

  std::unique_ptr<AppBackup::Buffer> Read(std::uint64_t maxSize) override {
    auto buffer = AppBackup::CreateUninitializedBuffer(maxSize);
    // The engine's read stops at the stream's end, which it learns with the
    // first chunk's place in the same snapshot: the ranges alone bound what
    // is asked, and a range past the end reads nothing.
    const Kelvet::Remote::ReadHold hold(archive_);
    const std::uint64_t room = cursor_.Room();
    const std::uint64_t want = std::min<std::uint64_t>({room, maxSize, std::numeric_limits<std::uint32_t>::max()});
    std::uint64_t got = 0;
    if (want != 0) got = stream_->Read(cursor_.Position(), buffer->GetData(), static_cast<std::uint32_t>(want));
    cursor_.Consume(got);
    if (got < maxSize) return std::make_unique<ReducedSizeBuffer>(std::move(buffer), got);
    return buffer;
  }

  // The chunks of an encrypted archive are sealed.
  bool ReadsWholeChunks() override { return archive_encr_get_alg(archive_->Get()) != AR_ENCR_NONE; }

  // What the ranges cover of the stream as it was opened (no query): the
  // bytes a read of this stream answers for are those of that moment.
  std::uint64_t GetSize() override {
    const std::uint64_t size = stream_->GetDescribedSize();
    std::uint64_t total = 0;
    for (const StreamRange& range : cursor_.Ranges()) {
      if (range.offset > size) break;
      const std::uint64_t rangeEnd = RangeEnd(range);
      if (rangeEnd <= size) {
        total += range.length;
      } else {
        total += size - range.offset;
        break;
      }
    }
    return total;
  }

 private:
  std::shared_ptr<Kelvet::Remote::Archive> archive_;
  std::shared_ptr<Kelvet::Remote::ItemStream> stream_;
  StreamRangeCursor cursor_;
  std::shared_ptr<KelvetStatistics> statistics_;
  StatisticsCount count_;
};

class KelvetDataReader final : public DataReader {
 public:
  KelvetDataReader(std::shared_ptr<Kelvet::Remote::Archive> archive, std::shared_ptr<Kelvet::Remote::Item> item,
                   std::shared_ptr<KelvetStatistics> statistics)
      : archive_(std::move(archive)),
        item_(std::move(item)),
        statistics_(std::move(statistics)),
        count_(statistics_ ? &statistics_->dataReaders : nullptr) {
    SAFE_ASSERT(archive_);
    SAFE_ASSERT(item_);
  }

  void ReadProperties(Json::Value& properties) override {
    const std::shared_ptr<Kelvet::Remote::ItemStream> stream = FindPropertiesStream();
    if (!stream) {
      Common::ThrowError(MakeItemError(kErrorItemQuery, "Properties stream does not exist", item_->GetKey(),
                                       AR_ERR_NOT_FOUND, ERROR_LOCATION));
    }
    ReadFrom(*stream, properties);
  }

  bool ReadPropertiesIfAny(Json::Value& properties) override {
    const std::shared_ptr<Kelvet::Remote::ItemStream> stream = FindPropertiesStream();
    if (!stream) return false;
    ReadFrom(*stream, properties);
    return true;
  }

  std::vector<std::uint8_t> GetStreamIds() override { return item_->GetStreamIds(); }

  StreamRanges GetStreamRanges(std::uint8_t) override { return {}; }

  std::pair<std::uint64_t, std::uint64_t> GetMemoryUsage() override { return {sizeof(*this), 0}; }

  std::unique_ptr<InputStream> GetReadStream(std::uint8_t id, const StreamRanges& ranges) override {
    auto stream = item_->GetReadStream(id);
    return std::make_unique<ItemInputStream>(archive_, std::move(stream), ranges, statistics_);
  }

 private:
  // The properties stream; null without one. A failure to open it otherwise
  // is answered as the existence check and the open it replaces would answer.
  // Opening it tells whether it exists and how long it is: no call of its
  // own asks either.
  std::shared_ptr<Kelvet::Remote::ItemStream> FindPropertiesStream() {
    try {
      return item_->FindReadStream(kPropertiesStreamId);
    } catch (const Common::Error&) {
      if (item_->HasStream(kPropertiesStreamId)) throw;
    }
    return nullptr;
  }

  // The properties the stream holds, read in pieces of at most 1 MiB.
  void ReadFrom(Kelvet::Remote::ItemStream& stream, Json::Value& properties) {
    const std::uint64_t size = stream.GetDescribedSize();
    std::vector<char> text(size);
    for (std::uint64_t offset = 0; offset < size;) {
      const auto want = static_cast<std::uint32_t>(std::min<std::uint64_t>(size - offset, kPropertiesReadSize));
      const std::uint32_t got = stream.Read(offset, text.data() + offset, want);
      if (got == 0) {
        Common::ThrowError(MakeStatusError(kErrorGeneric, "Failed to read data from stream.", 0, ERROR_LOCATION));
      }
      offset += got;
    }
    properties = Json::Value();
    if (size == 0) return;
    // Properties that do not parse are damaged data, never an empty object.
    if (!Http::ParseJson(std::string_view(text.data(), size), properties)) {
      properties = Json::Value();
      Common::ThrowError(MakeItemError(kErrorItemQuery, "Properties stream does not hold valid JSON", item_->GetKey(),
                                       0, ERROR_LOCATION));
    }
  }

  std::shared_ptr<Kelvet::Remote::Archive> archive_;
  std::shared_ptr<Kelvet::Remote::Item> item_;
  std::shared_ptr<KelvetStatistics> statistics_;
  StatisticsCount count_;
};

}  // namespace

std::shared_ptr<DataReader> CreateKelvetDataReader(std::shared_ptr<Kelvet::Remote::Archive> archive,
                                                   std::shared_ptr<Kelvet::Remote::Item> item,
                                                   std::shared_ptr<KelvetStatistics> statistics) {
  return std::make_shared<KelvetDataReader>(std::move(archive), std::move(item), std::move(statistics));
}

}  // namespace ArchiveServer
