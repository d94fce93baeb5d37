// For tests of the download code: a backup written through the program's
// data scheme (version 3) into an archive of the real engine in a temporary
// folder, and read back through a read archiver as a download reads it.
//
//   DownloadBackupTest test;  (as a fixture)
//   PutObject("mobile/contacts/C1/contacts/K1", R"({"id":"K1","displayName":"Ann"})");
//   PutBinary("mobile/contacts/C1/contacts/K1/vcard/body", "BEGIN:VCARD");
//   Commit();
//   auto reader = OpenReader();  auto slice = LastSlice(*reader);
#pragma once

#include <gtest/gtest.h>
#include <json/json.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "archive/archive_session_test_util.h"
#include "archive/backup_actions.h"
#include "archive/delayed_archive_session.h"
#include "archive/memory_data_reader_test_util.h"
#include "archive/object_mapping.h"
#include "archive/read_archiver.h"
#include "archive/read_write_archiver.h"
#include "archive/scheme_storage.h"

namespace ArchiveServer::Testing {

class DownloadBackupTest : public SessionTest {
 protected:
  DownloadBackupTest() {
    scheme_ = FindArchiveScheme(LoadArchiveSchemes({"v3"}), 3);
    location_ = MakeLocation();
  }

  // The archiver of the backup being written; made on first use.
  ReadWriteArchiver& Writer() {
    if (!writer_archiver_) {
      writer_archiver_ =
          CreateReadWriteArchiver(CreateDelayedArchiveSession(u"a", u"", kOpenForWriting, location_, tracer_, writer_),
                                  CreateDifferentialBackupActions(), scheme_, tracer_);
    }
    return *writer_archiver_;
  }
  // Stores one object (its JSON as a client sends it) at the REST path.
  void PutObject(const std::string& restPath, const std::string& json) {
    Scheme::Resource resource;
    std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    ASSERT_TRUE(reader->parse(json.data(), json.data() + json.size(), &resource.data, nullptr)) << json;
    Scheme::PutJson(Writer(), restPath, kBackupPut, resource);
  }
  // Stores the bytes of the binary sub-object at the REST path.
  void PutBinary(const std::string& restPath, const std::string& data) {
    SchemeItem item;
    Writer().GetBackupScheme()->GetItemContent(restPath, item);
    Scheme::BackupBinary(
        Writer(), item, kBackupPut,
        std::make_shared<MemoryDataReader>(std::map<std::uint8_t, std::string>{{item.StreamId, data}}));
  }
  // Commits the backup written so far.
  void Commit() {
    Writer().Close(true);
    writer_archiver_.reset();
  }

  std::shared_ptr<ReadArchiver> OpenReader() {
    return CreateReadArchiver(CreateDelayedArchiveSession(u"a", u"", kOpenForReading, location_, tracer_, writer_),
                              writer_);
  }
  static std::uint64_t LastSlice(ReadArchiver& reader) {
    SliceInfo info;
    EXPECT_TRUE(reader.FindLastSlice(info));
    return info.id;
  }

  std::shared_ptr<ArchiveLocation> location_;
  std::shared_ptr<ReadWriteArchiver> writer_archiver_;
};

}  // namespace ArchiveServer::Testing
