// A data reader over properties and whole streams held in memory, as an
// upload gives one to the archive layer in tests (a binary upload: streams
// only).
#pragma once

#include <json/value.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "archive/archive_session_test_util.h"
#include "archive/data_reader.h"
#include "concurrency/string_buffer_test_util.h"

namespace ArchiveServer::Testing {

class MemoryDataReader final : public DataReader {
 public:
  explicit MemoryDataReader(std::map<std::uint8_t, std::string> streams, Json::Value properties = Json::Value())
      : streams_(std::move(streams)), properties_(std::move(properties)) {}
  // Replaces what the caller's value held; nothing is merged.
  void ReadProperties(Json::Value& properties) override { properties = properties_; }
  std::vector<std::uint8_t> GetStreamIds() override {
    std::vector<std::uint8_t> ids;
    // The map is ordered, so the ids come out ascending.
    for (const auto& [id, data] : streams_) ids.push_back(id);
    return ids;
  }
  StreamRanges GetStreamRanges(std::uint8_t) override { return {}; }
  std::pair<std::uint64_t, std::uint64_t> GetMemoryUsage() override { return {0, 0}; }
  std::unique_ptr<InputStream> GetReadStream(std::uint8_t id, const StreamRanges&) override {
    // The ranges are ignored: a stream always starts at byte 0 and holds its own copy of the data,
    // so two streams of one id do not disturb each other. An id that is not in the map makes at()
    // throw std::out_of_range.
    return std::make_unique<Stream>(streams_.at(id));
  }

 private:
  class Stream final : public InputStream {
   public:
    explicit Stream(std::string data) : data_(std::move(data)) {}
    std::unique_ptr<AppBackup::Buffer> Read(std::uint64_t maxSize) override {
      // substr cuts the count at what is left: 11 bytes read by 4 give 4, 4, 3 and then an empty
      // buffer, which marks the end. offset_ never passes the size, so substr does not throw.
      std::string piece = data_.substr(offset_, maxSize);
      offset_ += piece.size();
      return std::make_unique<AppBackup::Testing::StringBuffer>(std::move(piece));
    }
    std::uint64_t GetSize() override { return data_.size(); }

   private:
    std::string data_;
    std::size_t offset_ = 0;
  };

  std::map<std::uint8_t, std::string> streams_;
  Json::Value properties_;
};

}  // namespace ArchiveServer::Testing
