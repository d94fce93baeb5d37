/*
 * Checks how the metadata readers turn stored values into JSON, using an archiver that serves a
 * fixed map instead of a real archive. One test covers the combined device document, the other the
 * single value reader beneath it. Both start from an output with a known value, so a failed call
 * that still wrote to it would be noticed.
 */
#include "mobile/device_metadata.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "archive/read_archiver.h"
#include "common/utf8.h"
#include "http/json_text.h"

namespace Http {
namespace {

// Only GetMeta returns anything of use to these tests; the other overrides are the least that the
// interface demands.
class MetaOnlyArchiver final : public ArchiveServer::UnencryptedReadArchiver {
 public:
  explicit MetaOnlyArchiver(std::map<ArchiveServer::MetaId, std::string> meta) : meta_(std::move(meta)) {}
  Common::UString GetArchiveId() override { return Common::AsciiToWide("a"); }
  bool FindLastSlice(ArchiveServer::SliceInfo& /*info*/) override { return false; }
  ArchiveServer::SliceList ListSlices(const ArchiveServer::SliceQuery& /*query*/) override { return {}; }
  Common::UString GetMeta(ArchiveServer::MetaId id) override {
    auto found = meta_.find(id);
    // A value missing from the map reads as an empty string, which is what the code under test
    // takes as not set.
    return found == meta_.end() ? Common::UString() : Common::ConvertFromUtf8(found->second);
  }
  bool GetEncryptionAlgorithm() override { return false; }

 private:
  std::map<ArchiveServer::MetaId, std::string> meta_;
};

TEST(DeviceMetadataTest, DeviceInfoComesFromTheIdAndTheDisplayName) {
  using ArchiveServer::MetaId;
  struct Case {
    std::map<MetaId, std::string> meta;
    bool found;
    std::string json;  // of the output, which starts as "untouched"
  };
  // The third case sends two-byte UTF-8 letters to a wide string and back. The last two have no
  // device id, and neither a display name nor another meta value makes up for it.
  const Case cases[] = {
      {{{MetaId::DeviceId, "dev-1"}, {MetaId::DisplayName, "Ann's phone"}},
       true,
       R"({"displayName":"Ann's phone","id":"dev-1"})"},
      {{{MetaId::DeviceId, "dev-1"}}, true, R"({"displayName":null,"id":"dev-1"})"},
      {{{MetaId::DeviceId, "\xC3\xA9t\xC3\xA9"}}, true, "{\"displayName\":null,\"id\":\"\xC3\xA9t\xC3\xA9\"}"},
      {{{MetaId::DisplayName, "Ann's phone"}}, false, R"("untouched")"},
      {{{MetaId::ArchiveType, "mobile"}}, false, R"("untouched")"},
  };
  for (const Case& c : cases) {
    MetaOnlyArchiver archiver(c.meta);
    Json::Value out("untouched");
    EXPECT_EQ(GetDeviceInfoFromMeta(archiver, out), c.found) << c.json;
    // The writer ends its text with a newline. Members come out sorted by name, so "displayName"
    // stands before "id".
    EXPECT_EQ(WriteCompactJson(out), c.json + "\n");
  }
}

TEST(DeviceMetadataTest, AnEmptyMetaValueLeavesTheJsonValueAlone) {
  MetaOnlyArchiver archiver({{ArchiveServer::MetaId::ArchiveType, "mobile"}});
  // A number is neither null nor a string, so any write by the failing call would show.
  Json::Value value(7);
  EXPECT_FALSE(GetMetaAsJson(archiver, ArchiveServer::MetaId::DisplayName, value));
  EXPECT_EQ(value, Json::Value(7));
  EXPECT_TRUE(GetMetaAsJson(archiver, ArchiveServer::MetaId::ArchiveType, value));
  EXPECT_EQ(value, Json::Value("mobile"));
}

}  // namespace
}  // namespace Http
