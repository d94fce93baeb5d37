/*
 * Checks the extractors and the percent decoder against tables of inputs and expected texts. The
 * extractor rows go through a SimpleRequest made from the URL, so they depend on how the request's
 * URI yields its path as well as on the cutting. The decoder rows call DecodePercentEscapes
 * directly, with and without kept bytes.
 */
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
  // For "/v2/archives/A1/mobile/" the prefix is found at 3 and is 10 long, so the identifier
  // starts at 13; the suffix is found at 15, which leaves the two characters "A1".
  const SessionExtractor archive("/archives/", "/mobile/");
  const SessionExtractor backup("/backups/", "/data/");
  const ArchiveIdExtractor archiveOfBackup("/backups/", "/");
  const PrefixPathExtractor dataPath("/data/");
  // UrlProcessor is abstract, so the rows hold references; that lets one table mix the three
  // extractor types declared above.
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
      // Archive ids are percent-decoded; the other identifiers are not.
      {archiveOfBackup, "/backups/%C3%A4pfel.3/", "\xC3\xA4pfel.3"},
      {archiveOfBackup, "/backups/\xC3\xA4pfel/", "\xC3\xA4pfel"},
      {archiveOfBackup, "/backups/a%2Fb/", "a%2Fb"},  // a name holds no "/"
      {archiveOfBackup, "/backups/a%5Cb%2f/", "a\\b%2f"},
      {archive, "/archives/%C3%A4/mobile/", "%C3%A4"},
      {dataPath, "/backups/A1.3/data/a%20b/", "a%20b/"},
  };
  for (const auto& c : cases) EXPECT_EQ(ProcessUrl(c.processor, c.url), c.result) << c.url;
}

TEST(UrlProcessorTest, PathSegmentsDecodeEveryValidPercentEscapeOnly) {
  const struct {
    const char* segment;
    // A std::string because the "%00" row expects a single zero byte, which a comparison with a C
    // string would take for the end of an empty text.
    std::string decoded;
  } cases[] = {
      {"plain", "plain"},
      {"%C3%A4pfel", "\xC3\xA4pfel"},
      {"%e6%97%a5", "\xE6\x97\xA5"},
      {"a%20b%2F", "a b/"},
      {"%2541", "%41"},  // decoded once
      {"50%off", "50%off"},
      {"100%", "100%"},
      {"%4", "%4"},
      {"%%41", "%A"},
      {"%00", std::string(1, '\0')},
  };
  // Nothing is kept in these calls, so "%2F" does become "/" here.
  for (const auto& c : cases) EXPECT_EQ(DecodePercentEscapes(c.segment), c.decoded) << c.segment;
  // Escapes of kept bytes stay as they are, in either case of hex digit.
  EXPECT_EQ(DecodePercentEscapes("a%2Fb%2f%41", "/"), "a%2Fb%2fA");
}

}  // namespace
}  // namespace Http
