// For tests of the data handlers: an archive in a temporary folder written and
// read through archivers with one of the embedded schemes, a data reader over
// bytes held in memory, and small JSON helpers.
#pragma once

#include <gtest/gtest.h>
#include <json/json.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "archive/archive_session_test_util.h"
#include "archive/archived_objects.h"
#include "archive/backup_actions.h"
#include "archive/delayed_archive_session.h"
#include "archive/memory_data_reader_test_util.h"
#include "archive/object_mapping.h"
#include "archive/read_write_archiver.h"
#include "archive/scheme_storage.h"
#include "http/body.h"
#include "http/fetch_request.h"
#include "http/hypermedia_resource.h"
#include "http/json_test_util.h"
#include "http/method.h"

namespace ArchiveServer::Testing {

using Http::Testing::ParseJson;

// Compact JSON text, as answers are written.
inline std::string JsonText(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

inline Http::Hypermedia::Resource JsonResource(const std::string& text) {
  Http::Hypermedia::Resource resource;
  resource.data = ParseJson(text);
  return resource;
}

// The "id" of each resource, in order.
inline std::vector<std::string> ResourceIds(const std::vector<Http::Hypermedia::Resource>& resources) {
  std::vector<std::string> ids;
  for (const Http::Hypermedia::Resource& resource : resources) ids.push_back(resource.data["id"].asString());
  return ids;
}

// A request for `url` as the session-bound handlers see it: a copy whose query
// fields are split and percent-decoded.
inline std::unique_ptr<Http::Request> MakeRequest(const std::string& url, const std::string& body = std::string(),
                                                  std::uint8_t method = Http::kMethodGet) {
  Http::SimpleRequest source(Http::kHttp11, method, url, {}, std::make_unique<Http::StringBody>(body));
  return Http::Mobile::FetchRequest(source);
}

// Every byte of the stream, read `step` bytes at a time.
inline std::string ReadAll(InputStream& stream, std::uint64_t step = 1 << 20) {
  std::string out;
  while (auto buffer = stream.Read(step)) {
    if (buffer->GetDataSize() == 0) break;
    out.append(reinterpret_cast<const char*>(buffer->GetData()), buffer->GetDataSize());
  }
  return out;
}

// Archives ("a" unless named) in a local location, written and read with the embedded
// scheme of one version.
class DataTest : public SessionTest {
 protected:
  explicit DataTest(std::uint32_t version = 2) {
    scheme_ = FindArchiveScheme(LoadArchiveSchemes({"v" + std::to_string(version)}), version);
    location_ = MakeLocation();
  }

  std::shared_ptr<ReadWriteArchiver> Archiver(const Common::UString& name = u"a") {
    return CreateReadWriteArchiver(CreateDelayedArchiveSession(name, u"", kOpenForWriting, location_, tracer_, writer_),
                                   CreateDifferentialBackupActions(), scheme_, tracer_);
  }
  std::shared_ptr<ReadArchiver> Reader(const Common::UString& name = u"a") {
    return CreateReadArchiver(CreateDelayedArchiveSession(name, u"", kOpenForReading, location_, tracer_, writer_),
                              writer_);
  }

  // Stores the objects of the JSON array in the collection at the REST path.
  static void PutObjects(ReadWriteArchiver& archiver, const std::string& path, const std::string& json) {
    std::vector<Http::Hypermedia::Resource> objects;
    for (const Json::Value& object : ParseJson(json)) {
      Http::Hypermedia::Resource resource;
      resource.data = object;
      objects.push_back(resource);
    }
    Scheme::PutJsonCollection(archiver, path, kBackupPut, Scheme::GetEscapedResourceId, objects);
  }
  // Stores `data` as the binary at the REST path.
  static void PutBinary(ReadWriteArchiver& archiver, const std::string& path, const std::string& data) {
    SchemeItem item;
    archiver.GetBackupScheme()->GetItemContent(path, item);
    Scheme::BackupBinary(
        archiver, item, kBackupPut,
        std::make_shared<MemoryDataReader>(std::map<std::uint8_t, std::string>{{item.StreamId, data}}));
  }

  std::shared_ptr<ArchiveLocation> location_;
};

}  // namespace ArchiveServer::Testing
