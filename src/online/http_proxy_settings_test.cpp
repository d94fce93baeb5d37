#include "online/http_proxy_settings.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/utf8.h"
#include "concurrency/trace_capture_test_util.h"
#include "config/registry_helpers.h"
#include "config/registry_hives.h"
#include "file/temp_dir_test_util.h"
#include "net/tls_test_util.h"

namespace Tevlar {
namespace {

using Network::Testing::ScopedEnv;

constexpr const char16_t* kKey = u"Software\\Veltora\\Global\\HttpProxy";

class ProxySettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Common::Registry::SetRegistryFolders({Common::AsciiToWide(dir_.Path()), Common::AsciiToWide(dir_ / "user")});
  }

  static void SetRegistry(std::uint32_t enabled, const char16_t* host, std::uint32_t port) {
    ASSERT_TRUE(Common::RegistrySetValue(Common::HKEY_LOCAL_MACHINE, kKey, u"Enabled", enabled).IsSuccess());
    if (host) {
      ASSERT_TRUE(
          Common::RegistrySetValue(Common::HKEY_LOCAL_MACHINE, kKey, u"Host", Common::UString(host)).IsSuccess());
    }
    if (port) {
      ASSERT_TRUE(Common::RegistrySetValue(Common::HKEY_LOCAL_MACHINE, kKey, u"Port", port).IsSuccess());
    }
  }

  static std::string AllTraces(AppBackup::Testing::TraceCapture& capture) {
    std::string all;
    for (const auto& traced : capture.Texts()) all += Common::ConvertToUtf8(traced.text) + "\n";
    return all;
  }

  TestTempDir dir_;
  ScopedEnv https_{"https_proxy", nullptr};
  ScopedEnv http_{"http_proxy", nullptr};
};

TEST_F(ProxySettingsTest, NothingSetMeansNoProxyAndCreatesNothing) {
  AppBackup::Testing::TraceCapture capture;
  HttpProxySettings settings;
  EXPECT_FALSE(GetHttpProxySettings(settings));
  const std::string traces = AllTraces(capture);
  EXPECT_NE(traces.find("HTTP proxy environment variable is not set"), std::string::npos);
  EXPECT_NE(traces.find("HTTP proxy is disabled by Veltora settings"), std::string::npos);
  // Reading the settings created no key file or folder.
  EXPECT_TRUE(std::filesystem::is_empty(dir_.Path()));
}

TEST_F(ProxySettingsTest, EnvironmentValues) {
  struct Case {
    const char* value;
    bool answer;
    const char* host;
    int port;
  } cases[] = {
      {"proxy.example:3128", true, "proxy.example", 3128},
      {"http://proxy.example:3128/", true, "proxy.example", 3128},
      {"https://proxy.example:3128", true, "proxy.example", 3128},
      {"http://user:s3cr3t@proxy.example:3128", true, "proxy.example", 3128},
      {"http://", false, "", 80},
      {"[::1]", true, "[::1]", 80},
      {"[::1]:8080", true, "[::1]", 8080},
      {"proxy.example", true, "proxy.example", 80},
      {"proxy.example:abc", false, "proxy.example", 0},
      {"proxy.example:70000", false, "", 80},
      {"proxy.example:-1", false, "", 80},
  };
  for (const Case& c : cases) {
    ScopedEnv env("http_proxy", c.value);
    AppBackup::Testing::TraceCapture capture;
    HttpProxySettings settings;
    EXPECT_EQ(GetProxyFromEnvironment(settings), c.answer) << c.value;
    EXPECT_EQ(settings.host, c.host) << c.value;
    EXPECT_EQ(settings.port, c.port) << c.value;
    EXPECT_EQ(AllTraces(capture).find("s3cr3t"), std::string::npos);
  }
}

TEST_F(ProxySettingsTest, EmptyHttpsProxyFallsBackToHttpProxy) {
  ScopedEnv https("https_proxy", "");
  ScopedEnv http("http_proxy", "fallback.example:8000");
  HttpProxySettings settings;
  EXPECT_TRUE(GetHttpProxySettings(settings));
  EXPECT_EQ(settings.host, "fallback.example");
  EXPECT_EQ(settings.port, 8000);
}

TEST_F(ProxySettingsTest, EnabledRegistrySettingOverridesTheEnvironment) {
  ScopedEnv env("https_proxy", "env.example:3128");
  SetRegistry(1, u"reg.example", 8080);
  {
    AppBackup::Testing::TraceCapture capture;
    HttpProxySettings settings;
    EXPECT_TRUE(GetHttpProxySettings(settings));
    EXPECT_EQ(settings.host, "reg.example");
    EXPECT_EQ(settings.port, 8080);
    EXPECT_NE(
        AllTraces(capture).find("System HTTP proxy settings have been overridden by Veltora. Using reg.example:8080"),
        std::string::npos);
  }
  ScopedEnv same("https_proxy", "reg.example:8080");
  AppBackup::Testing::TraceCapture capture;
  HttpProxySettings settings;
  EXPECT_TRUE(GetHttpProxySettings(settings));
  EXPECT_EQ(AllTraces(capture).find("overridden"), std::string::npos);
}

TEST_F(ProxySettingsTest, RegistryOnly) {
  SetRegistry(1, nullptr, 0);
  HttpProxySettings settings;
  EXPECT_FALSE(GetHttpProxySettings(settings));  // enabled without a host

  SetRegistry(1, u"reg.example", 0);
  settings = HttpProxySettings();
  EXPECT_TRUE(GetHttpProxySettings(settings));
  EXPECT_EQ(settings.port, 80);

  SetRegistry(1, u"reg.example", 70000);
  settings = HttpProxySettings();
  EXPECT_FALSE(GetHttpProxySettings(settings));

  SetRegistry(0, u"reg.example", 8080);
  settings = HttpProxySettings();
  EXPECT_FALSE(GetHttpProxySettings(settings));
}

}  // namespace
}  // namespace Tevlar
