#include "http/url_processor.h"

#include <gtest/gtest.h>

#include <memory>

#include "http/request.h"

namespace Http {
namespace {

std::string ProcessUrl(const UrlProcessor& processor, const std::string& url) {
  SimpleRequest request(11, 1, url, {}, nullptr);
  return processor.Process(request);
}

TEST(UrlProcessorTest, ExtractorsCutIdentifiersOutOfPaths) {
  const SessionExtractor archive("/archives/", "/mobile/");
  const SessionExtractor backup("/backups/", "/data/");
  const ArchiveIdExtractor archiveOfBackup("/backups/", "/");
  const PrefixPathExtractor dataPath("/data/");
  const struct {
    const UrlProcessor& processor;
    const char* url;
    const char* result;
  } cases[] = {
      {archive, "/archives/A1/mobile/contacts/", "A1"},
      {archive, "/v2/archives/A1/mobile/", "A1"},
      // The suffix counts only after the prefix.
      {archive, "/archives/mobile/mobile/device_info/", "mobile"},
      {backup, "/data/backups/A1.3/data/x", "A1.3"},
      {backup, "/v1/backups/A1.3/data/a/data/b", "A1.3"},
      {archive, "/archives/A1", "A1"},
      {archive, "/archives/A1/", "A1/"},
      {archive, "/other/", ""},
      {archiveOfBackup, "/v1/backups/A1.3/", "A1.3"},
      {archiveOfBackup, "/v1/backups/A1.3", "A1.3"},
      {archiveOfBackup, "/backups/A1.3/data/x", "A1.3"},
      {dataPath, "/v1/backups/A1.3/data/contacts/1", "contacts/1"},
      {dataPath, "/backups/A1.3/data/", ""},
      {dataPath, "/backups/A1.3", ""},
      {archive, "http://host:8081/archives/A1/mobile/?q=/mobile/", "A1"},
  };
  for (const auto& c : cases) EXPECT_EQ(ProcessUrl(c.processor, c.url), c.result) << c.url;
}

}  // namespace
}  // namespace Http
