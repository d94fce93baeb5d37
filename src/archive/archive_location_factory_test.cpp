#include "archive/archive_location_factory.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <thread>

#include "archive/archive_session_test_util.h"
#include "common/utf8.h"
#include "file/temp_dir_test_util.h"

namespace ArchiveServer {
namespace {

// The text of a gzip log (every member).
std::string ReadGzip(const std::string& path) {
  std::string text;
  gzFile file = gzopen(path.c_str(), "rb");
  if (!file) return text;
  char buffer[4096];
  int n;
  while ((n = gzread(file, buffer, sizeof(buffer))) > 0) text.append(buffer, static_cast<std::size_t>(n));
  gzclose(file);
  return text;
}

// Raises SIGUSR2 and waits for the page cache's line in the log.
std::string DumpPageCache(const std::string& logPath, const std::string& expected) {
  EXPECT_EQ(::kill(::getpid(), SIGUSR2), 0);
  std::string log;
  for (int i = 0; i < 2000 && log.find(expected) == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    log = ReadGzip(logPath);
  }
  return log;
}

TEST(ArchiveLocationFactoryTest, StartsTheEngineWithItsLogAndDumpsThePageCacheOnSigusr2) {
  TestTempDir dir;
  KelvetLibrarySettings settings;
  settings.logLevel = 0;
  settings.logPath = dir.Path() + "/engine.log";
  settings.pageCacheLimit.Set(123456789);
  EXPECT_EQ(GetKelvetLogPath(settings), settings.logPath);
  {
    auto factory = CreateKelvetLocationFactory(settings);
    EXPECT_TRUE(std::filesystem::exists(settings.logPath + ".gz"));

    // Locations of the factory hold working archives.
    auto location = factory->CreateLocalLocation(Common::ConvertFromUtf8(dir.Path() + "/user"),
                                                 Testing::SessionTest::MakeScheme(3), CreateArchiveTracer("F"));
    location->Open(u"a", u"", kOpenForWriting)->SetMeta(MetaId::DisplayName, u"x");
    EXPECT_TRUE(std::filesystem::exists(dir.Path() + "/user/a.orkx"));

    // The runtime's signal thread answers SIGUSR2 with the page cache's state,
    // which names the limit given.
    const std::string log = DumpPageCache(settings.logPath + ".gz", "limit 123456789 byte(s)");
    EXPECT_NE(log.find("limit 123456789 byte(s)"), std::string::npos) << log;
  }
  vqn_set_logfile(nullptr);
}

// Runs in a process of its own (as every test case here): the runtime's
// settings are process-wide.
TEST(ArchiveLocationFactoryTest, WithoutALimitThePageCacheHoldsOneGibibyte) {
  TestTempDir dir;
  KelvetLibrarySettings settings;
  settings.logLevel = 1;
  settings.logPath = dir.Path() + "/engine.log";
  {
    auto factory = CreateKelvetLocationFactory(settings);
    const std::string log = DumpPageCache(settings.logPath + ".gz", "limit 1073741824 byte(s)");
    EXPECT_NE(log.find("limit 1073741824 byte(s)"), std::string::npos) << log;
  }
  vqn_set_logfile(nullptr);
}

}  // namespace
}  // namespace ArchiveServer
