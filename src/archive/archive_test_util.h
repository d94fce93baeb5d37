// For tests: an archive of the real engine in a temporary folder, opened
// through the bindings, with helpers to run backups and read items back.
#pragma once

#include <gtest/gtest.h>
#include <json/json.h>

#include <memory>
#include <string>

#include "archive/archive_api_remote.h"
#include "archive/kelvet_item_writer.h"
#include "archive/kelvet_items_reader.h"
#include "archive/kelvet_statistics.h"
#include "concurrency/string_buffer_test_util.h"
#include "file/temp_dir_test_util.h"
#include "http/archive_tracer.h"

namespace ArchiveServer::Testing {

// The constructor leaves archive_ open for appending. A test then calls StartSlice, writes through
// the root writer it answers and ends with CommitSlice; Reader and EngineRead look at the result
// through the same handle.
class ArchiveTest : public ::testing::Test {
 protected:
  ArchiveTest() {
    vqn_process* process = nullptr;
    // gtest's ASSERT macros cannot be used in a constructor, so a failure here is only recorded
    // and construction goes on.
    EXPECT_EQ(vqn_process_alloc(&process), 0);
    api_ = Kelvet::Remote::Api::Create(Kelvet::CreateErrorFactory(), process);
    // Must come before OpenArchive, which dereferences directory_.
    directory_ = api_->OpenLocalDirectory(dir_.Path());
    archive_ = OpenArchive(AR_MODE_APPEND);
  }

  // Each call makes another handle on the same "a.orkx" and leaves archive_ as it is, so a test
  // can work with several handles at once.
  std::shared_ptr<Kelvet::Remote::Archive> OpenArchive(int mode) {
    auto archive = api_->CreateArchive();
    EXPECT_EQ(archive->Open(*directory_, "a.orkx", mode), 0);
    return archive;
  }

  // Starts a slice and answers the root writer; lastSliceId is the newest
  // slice before it (kLastSliceId when none).
  std::shared_ptr<ItemWriter> StartSlice(std::uint8_t type) {
    ar_slice_info last{};
    // Looked up before CreateSliceEx, so that the answer is the slice before the new one and not
    // the new one itself.
    const std::uint64_t lastSliceId = archive_->FindLastSlice(last, false) ? last.number : kLastSliceId;
    archive_->CreateSliceEx(type, 0, 0);
    return std::make_shared<KelvetItemWriter>(archive_, nullptr, Common::UString(), lastSliceId, tracer_, statistics_);
  }
  // Expects at least one slice; without one the test is marked failed and the call still returns.
  std::uint32_t CurrentSlice() {
    ar_slice_info info{};
    EXPECT_TRUE(archive_->FindLastSlice(info, false));
    return info.number;
  }
  void CommitSlice() {
    archive_->FinishCurrentSlice(0);
    archive_->Commit();
  }

  // Writes an item with properties (and optionally stream 0) and completes it.
  static void PutItem(ItemWriter& root, const Common::UString& path, const std::string& json,
                      const std::string& data = std::string()) {
    auto writer = root.AddItem(path);
    writer->WriteProperties(ParseJson(json));
    // With empty data stream 0 is not even asked for, so this helper cannot make an item with an
    // empty stream.
    if (!data.empty()) Write(*writer->GetWriteStream(0, {}), data);
    writer->Complete();
  }
  static Json::Value ParseJson(const std::string& text) {
    Json::Value value;
    std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, nullptr)) << text;
    return value;
  }
  static void Write(OutputStream& stream, const std::string& data) {
    AppBackup::Testing::StringBuffer buffer(data);
    stream.Write(buffer);
  }

  std::shared_ptr<ItemsReader> Reader(std::uint32_t kind, const Common::UString& path, std::uint64_t slice,
                                      bool showDeleted = false, bool showChanges = false,
                                      const PageOffset& offset = PageOffset()) {
    return CreateKelvetItemsReader(archive_, kind, path, offset, slice, showDeleted, showChanges, statistics_);
  }

  // The content of a stream of an item, read through the engine directly.
  std::string EngineRead(const std::string& key, std::uint32_t slice, std::uint8_t id) {
    auto item = archive_->FindItem(key, slice);
    // The bracketed answers tell a missing item and a missing stream from a stream without bytes,
    // which answers an empty string.
    if (!item) return "<missing>";
    if (!item->HasStream(id)) return "<no stream>";
    auto stream = item->GetReadStream(id);
    std::string out(stream->GetSize(), '\0');
    // Cut to the count Read answers, so a short read leaves no trailing zero bytes in the result.
    if (!out.empty()) out.resize(stream->Read(0, out.data(), static_cast<std::uint32_t>(out.size())));
    return out;
  }

  // Declared first and so destroyed last: the handles below are released before the temporary
  // folder goes.
  TestTempDir dir_;
  std::shared_ptr<Kelvet::Remote::Api> api_;
  std::shared_ptr<Kelvet::IO::Directory> directory_;
  std::shared_ptr<Kelvet::Remote::Archive> archive_;
  std::shared_ptr<Tracer> tracer_ = CreateArchiveTracer("A1");
  std::shared_ptr<KelvetStatistics> statistics_ = std::make_shared<KelvetStatistics>();
};

}  // namespace ArchiveServer::Testing
