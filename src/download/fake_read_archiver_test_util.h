// For tests: a read archiver over an in-memory table of items (storage path
// -> properties JSON) that answers single-item readers and records which
// paths, slices and flags it was asked for, and whether reads were held
// together then.
#pragma once

#include <json/value.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "archive/archive_errors.h"
#include "archive/items_reader.h"
#include "archive/read_archiver.h"
#include "common/utf8.h"

namespace ArchiveServer::Testing {

class FakeReadArchiver : public ReadArchiver {
 public:
  struct Request {
    std::string path;
    std::uint32_t kind;
    std::uint64_t slice;
    bool showDeleted;
    bool held;  // a HoldReads lived
  };

  // Readers keep a pointer to the value found here, so an entry must stay in the table while a
  // reader on it lives. Adding other entries does no harm, as a map does not move its elements.
  std::map<std::string, Json::Value> items;
  std::vector<Request> requests;
  // Handed out for every slice asked for; null until a test sets it.
  std::shared_ptr<ArchiveScheme> scheme;
  bool encrypted = false;
  int liveHolds = 0;

  Common::UString GetArchiveId() override { return Common::ConvertFromUtf8("fake"); }
  bool FindLastSlice(SliceInfo&) override { return false; }
  SliceList ListSlices(const SliceQuery&) override { return {}; }
  Common::UString GetMeta(MetaId) override { return {}; }
  bool GetEncryptionAlgorithm() override { return encrypted; }
  bool UseEncryptionPassword(const std::string&, const Common::UString&) override { return true; }
  std::shared_ptr<ArchiveScheme> GetScheme(std::uint64_t) override { return scheme; }
  // The handle owns no object, only a deleter, which a shared_ptr runs even for a null pointer
  // once its last owner goes. The deleter counts down in this archiver, so a handle must not
  // outlive it.
  HeldReads HoldReads() override {
    ++liveHolds;
    return HeldReads(std::shared_ptr<void>(nullptr, [this](void*) { --liveHolds; }));
  }

  std::shared_ptr<ItemsReader> CreateItemsReader(const Common::UString& path, std::uint32_t kind, const PageOffset&,
                                                 std::uint64_t sliceId, std::int32_t, bool showDeleted, bool) override {
    const std::string utf8 = Common::ConvertToUtf8(path);
    // Recorded before the lookup, so requests for unknown paths are listed too.
    requests.push_back({utf8, kind, sliceId, showDeleted, liveHolds > 0});
    const auto found = items.find(utf8);
    // An unknown path gets a reader as well, not null; that reader is invalid from the start.
    return std::make_shared<SingleItemReader>(utf8, found == items.end() ? nullptr : &found->second);
  }

 private:
  // Holds its own copy of the properties, so it stays usable after the reader is gone or the table
  // changes. It has no streams.
  class Data : public DataReader {
   public:
    explicit Data(const Json::Value& json) : json_(json) {}
    void ReadProperties(Json::Value& properties) override { properties = json_; }
    std::vector<std::uint8_t> GetStreamIds() override { return {}; }
    StreamRanges GetStreamRanges(std::uint8_t) override { return {}; }
    std::pair<std::uint64_t, std::uint64_t> GetMemoryUsage() override { return {0, 0}; }
    std::unique_ptr<InputStream> GetReadStream(std::uint8_t, const StreamRanges&) override { return nullptr; }

   private:
    Json::Value json_;
  };

  class SingleItemReader : public ItemsReader {
   public:
    SingleItemReader(std::string path, const Json::Value* json) : path_(std::move(path)), json_(json) {}
    Common::UString GetItemPath() override { return Common::ConvertFromUtf8(path_); }
    std::int32_t GetChildrenDepth() override { return 0; }
    std::shared_ptr<DataReader> CreateReader() override { return json_ ? std::make_shared<Data>(*json_) : nullptr; }
    // True for a found item until the first MoveNext, so a loop over the reader sees one item or
    // none.
    bool IsValid() override { return json_ != nullptr && !moved_; }
    bool IsDeleted() override { return false; }
    bool IsModified() override { return false; }
    void MoveNext() override { moved_ = true; }
    void GetPageOffset(PageOffset&) override {}

   private:
    std::string path_;
    const Json::Value* json_;
    bool moved_ = false;
  };
};

}  // namespace ArchiveServer::Testing
