// For tests: an engine process, a location folder in a temporary directory,
// a small scheme, and helpers to write and read backups through sessions.
#pragma once

#include <gtest/gtest.h>
#include <json/json.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "archive/archive_api_remote.h"
#include "archive/archive_errors.h"
#include "archive/archive_scheme.h"
#include "archive/kelvet_location.h"
#include "archive/kelvet_session.h"
#include "common/error.h"
#include "common/error_test_util.h"
#include "common/utf8.h"
#include "concurrency/string_buffer_test_util.h"
#include "file/temp_dir_test_util.h"
#include "http/archive_logging_writer.h"

namespace ArchiveServer::Testing {

class SessionTest : public ::testing::Test {
 protected:
  SessionTest() {
    vqn_process* process = nullptr;
    EXPECT_EQ(vqn_process_alloc(&process), 0);
    api_ = Kelvet::Remote::Api::Create(Kelvet::CreateErrorFactory(), process);
    std::filesystem::create_directories(Root());
    directory_ = api_->OpenLocalDirectory(Root());
  }

  // The location folder, below the temporary folder so that tests can see
  // that nothing is made beside it.
  std::string Root() const { return dir_.Path() + "/root"; }

 public:
  static std::shared_ptr<ArchiveScheme> MakeScheme(std::uint32_t version) {
    Json::Value document(Json::objectValue);
    document["version"] = version;
    document["supported"] = true;
    document["subitems"] = Json::Value(Json::objectValue);
    return CreateJsonArchiveScheme(document);
  }

 protected:
  std::shared_ptr<ArchiveLocation> MakeLocation() {
    return CreateLocalKelvetLocation(api_, Common::ConvertFromUtf8(Root()), AR_MODE_APPEND, scheme_, tracer_);
  }

  // A session of "a.orkx" made directly (not through a location).
  std::shared_ptr<KelvetSession> MakeSession(
      std::chrono::milliseconds waitLimit = KelvetSession::kDefaultCloseWaitLimit) {
    return std::make_shared<KelvetSession>(api_, directory_, u"a", "a.orkx", AR_MODE_APPEND, scheme_, tracer_,
                                           waitLimit);
  }

  // Writes one complete item with properties and stream 0.
  static void PutItem(ItemWriter& root, const Common::UString& path, const std::string& json,
                      const std::string& data = std::string()) {
    auto writer = root.AddItem(path);
    Json::Value value;
    std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    EXPECT_TRUE(reader->parse(json.data(), json.data() + json.size(), &value, nullptr));
    writer->WriteProperties(value);
    if (!data.empty()) {
      AppBackup::Testing::StringBuffer buffer(data);
      writer->GetWriteStream(0, {})->Write(buffer);
    }
    writer->Complete();
  }

  // One backup of the given type holding `count` items, committed.
  static std::uint64_t CommitBackup(ArchiveSession& session, int type, int count = 1) {
    auto root = session.CreateItemWriter(type, MakeScheme(3));
    for (int i = 0; i < count; ++i) PutItem(*root, u"item" + Common::AsciiToWide(std::to_string(i)), "{}");
    root.reset();
    SliceInfo opened;
    EXPECT_TRUE(session.FindOpenedSlice(opened));
    session.Commit();
    return opened.id;
  }

  // The whole properties text and stream 0 of an item read through a reader.
  static std::pair<std::string, std::string> ReadItem(ItemsReader& reader) {
    std::shared_ptr<DataReader> data = reader.CreateReader();
    Json::Value properties;
    data->ReadProperties(properties);
    std::string stream;
    for (std::uint8_t id : data->GetStreamIds()) {
      if (id != 0) continue;
      auto in = data->GetReadStream(0, {});
      while (auto buffer = in->Read(1 << 20)) {
        if (buffer->GetDataSize() == 0) break;
        stream.append(reinterpret_cast<const char*>(buffer->GetData()), buffer->GetDataSize());
      }
    }
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return {Json::writeString(builder, properties), stream};
  }

  template <typename F>
  static Common::Error Caught(F call) {
    return Common::Testing::Caught(std::move(call));
  }
  static std::string Text(const Common::Error& error) { return Common::Testing::ErrorText(error); }

  TestTempDir dir_;
  std::shared_ptr<Kelvet::Remote::Api> api_;
  std::shared_ptr<Kelvet::IO::Directory> directory_;
  std::shared_ptr<ArchiveScheme> scheme_ = MakeScheme(2);
  std::shared_ptr<Tracer> tracer_ = CreateArchiveTracer("T");
  std::shared_ptr<Logging::Writer> writer_ = std::make_shared<Logging::CommonEventWriter>();
};

}  // namespace ArchiveServer::Testing
