// Test helper: the fake account service of tests/e2e/fake_account_server.py,
// started in a temporary folder and trusted through SSL_CERT_FILE for the
// helper's lifetime; and a registry in a temporary folder whose account
// configuration points at it, with the connection factories registered.
#pragma once

#include <json/json.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/utf8.h"
#include "config/registry_helpers.h"
#include "config/registry_hives.h"
#include "file/temp_dir_test_util.h"
#include "online/account_config.h"
#include "online/fake_server_process_test_util.h"
#include "online/http_connection.h"

namespace OnlineTesting {

inline constexpr char kTestSigningKey[] = "Kq7#zT2wX";

class FakeAccountServer : public FakeServerProcess {
 public:
  // `pkiFolder`: use the certificates of that folder (another fake's), so
  // that both are trusted at once.
  explicit FakeAccountServer(const std::vector<std::string>& options = {}, const std::string& pkiFolder = "")
      : FakeServerProcess("fake_account_server.py", options, pkiFolder) {}

  // Replaces the answers (see the script): a JSON object keyed by action.
  void SetAnswers(const Json::Value& answers) const {
    Json::StreamWriterBuilder builder;
    const std::string text = Json::writeString(builder, answers);
    std::ofstream(dir_ / "answers.json.tmp") << text;
    std::filesystem::rename(dir_ / "answers.json.tmp", dir_ / "answers.json");
  }
  // One answer for every action.
  void AnswerAll(const std::string& status, const std::string& description = "Done") const {
    Json::Value answers;
    answers["*"]["status"] = status;
    answers["*"]["description"] = description;
    SetAnswers(answers);
  }

  // Forgets the requests received and the answers set.
  void Clear() const {
    std::filesystem::remove(dir_ / "answers.json");
    std::ofstream(dir_ / "events.jsonl", std::ios::trunc);
  }

  // The requests received, oldest first.
  std::vector<Json::Value> Requests() const { return Events("request"); }
};

// A registry in a temporary folder for the test's lifetime.
class TestRegistry {
 public:
  TestRegistry() : previous_(Common::Registry::GetRegistryFolders()) {
    std::filesystem::create_directories(dir_ / "registry/user");
    Common::Registry::SetRegistryFolders(
        {Common::AsciiToWide(dir_ / "registry"), Common::AsciiToWide(dir_ / "registry/user")});
  }
  ~TestRegistry() { Common::Registry::SetRegistryFolders(previous_); }
  TestRegistry(const TestRegistry&) = delete;
  TestRegistry& operator=(const TestRegistry&) = delete;

  const TestTempDir& Dir() const { return dir_; }

  // A value below the account configuration key ("Rpc\\Consumer" and so on).
  template <typename T>
  bool Set(const std::u16string& subkey, const std::u16string& name, const T& value) const {
    const std::u16string path = Backup::Online::GetOnlineBackupCfgKeyPath() + (subkey.empty() ? u"" : u"\\" + subkey);
    return Common::RegistrySetValue(Common::HKEY_LOCAL_MACHINE, path.c_str(), name.c_str(), Common::RegValueData(value))
        .IsSuccess();
  }

 private:
  Common::Registry::RegistryFolders previous_;
  TestTempDir dir_;
};

// Points both account kinds at `uri` with the test signing key (none: no
// key) and registers their connection factories as start-up does.
inline bool ConfigureAccountService(const TestRegistry& registry, const std::string& uri,
                                    const char* signingKey = kTestSigningKey) {
  if (!registry.Set(u"Rpc\\Consumer", u"Uri", Common::AsciiToWide(uri))) return false;
  if (!registry.Set(u"Rpc\\Business", u"Uri", Common::AsciiToWide(uri))) return false;
  if (signingKey && !registry.Set(u"Rpc", u"SigningKey", Common::AsciiToWide(signingKey))) return false;
  Backup::Online::RegisterAccountServiceFactories();
  return true;
}

}  // namespace OnlineTesting
