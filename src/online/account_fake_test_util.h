// Test helper: the fake account service of tests/e2e/fake_account_server.py,
// started in a temporary folder and trusted through SSL_CERT_FILE for the
// helper's lifetime; and a registry in a temporary folder whose account
// configuration points at it, with the connection factories registered.
#pragma once

#include <json/json.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/utf8.h"
#include "config/registry_helpers.h"
#include "config/registry_hives.h"
#include "file/temp_dir_test_util.h"
#include "net/tls_test_util.h"
#include "online/account_config.h"
#include "online/http_connection.h"

namespace OnlineTesting {

inline constexpr char kTestSigningKey[] = "Kq7#zT2wX";

class FakeAccountServer {
 public:
  // `pkiFolder`: use the certificates of that folder (another fake's), so
  // that both are trusted at once.
  explicit FakeAccountServer(const std::vector<std::string>& options = {}, const std::string& pkiFolder = "") {
    if (!pkiFolder.empty()) {
      for (const auto& entry : std::filesystem::directory_iterator(pkiFolder)) {
        const std::string name = entry.path().filename().string();
        if (name.ends_with(".crt") || name.ends_with(".key")) std::filesystem::copy(entry.path(), dir_ / name);
      }
    }
    std::vector<std::string> argv = {"python3", Network::Testing::E2eScript("fake_account_server.py"), dir_.Path()};
    argv.insert(argv.end(), options.begin(), options.end());
    process_ = std::make_unique<Network::Testing::ChildProcess>(argv);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end && process_->Running()) {
      if (auto text = Network::Testing::ReadFileText(dir_ / "ready.json")) {
        Json::Value ready;
        std::istringstream(*text) >> ready;
        port_ = ready["port"].asInt();
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    certFile_ = std::make_unique<Network::Testing::ScopedEnv>("SSL_CERT_FILE", (dir_ / "ca.crt").c_str());
    certDir_ = std::make_unique<Network::Testing::ScopedEnv>("SSL_CERT_DIR", dir_.Path().c_str());
  }

  bool Ready() const { return port_ > 0; }
  int Port() const { return port_; }
  const std::string& Folder() const { return dir_.Path(); }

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
  std::vector<Json::Value> Requests() const {
    std::vector<Json::Value> events;
    std::istringstream lines(Network::Testing::ReadFileText(dir_ / "events.jsonl").value_or(""));
    for (std::string line; std::getline(lines, line);) {
      Json::Value event;
      std::istringstream(line) >> event;
      if (event["event"].asString() == "request") events.push_back(event);
    }
    return events;
  }

 private:
  TestTempDir dir_;
  std::unique_ptr<Network::Testing::ChildProcess> process_;
  std::unique_ptr<Network::Testing::ScopedEnv> certFile_;
  std::unique_ptr<Network::Testing::ScopedEnv> certDir_;
  int port_ = 0;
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
