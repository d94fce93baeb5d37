// Test helper: the fake registration server and CONNECT proxy of
// tests/e2e/fake_registration_server.py, started in a temporary folder and
// trusted through SSL_CERT_FILE for the helper's lifetime.
#pragma once

#include <json/json.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "file/temp_dir_test_util.h"
#include "net/tls_test_util.h"

namespace OnlineTesting {

class FakeRegistrationServer {
 public:
  // With `pkiOf`, this server uses the certificates of that one, so that both
  // are trusted at once.
  explicit FakeRegistrationServer(const std::vector<std::string>& options = {},
                                  const FakeRegistrationServer* pkiOf = nullptr) {
    if (pkiOf) {
      for (const auto& entry : std::filesystem::directory_iterator(pkiOf->Folder())) {
        const std::string name = entry.path().filename().string();
        if (name.ends_with(".crt") || name.ends_with(".key")) std::filesystem::copy(entry.path(), dir_ / name);
      }
    }
    std::vector<std::string> argv = {"python3", Network::Testing::E2eScript("fake_registration_server.py"),
                                     dir_.Path()};
    argv.insert(argv.end(), options.begin(), options.end());
    process_ = std::make_unique<Network::Testing::ChildProcess>(argv);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end && process_->Running()) {
      if (auto text = Network::Testing::ReadFileText(dir_ / "ready.json")) {
        Json::Value ready;
        std::istringstream(*text) >> ready;
        port_ = ready["port"].asInt();
        proxyPort_ = ready["proxy_port"].asInt();
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    certFile_ = std::make_unique<Network::Testing::ScopedEnv>("SSL_CERT_FILE", (dir_ / "ca.crt").c_str());
    certDir_ = std::make_unique<Network::Testing::ScopedEnv>("SSL_CERT_DIR", dir_.Path().c_str());
  }

  bool Ready() const { return port_ > 0; }
  int Port() const { return port_; }
  int ProxyPort() const { return proxyPort_; }
  const std::string& Folder() const { return dir_.Path(); }

  // The logged events of one kind ("connection", "call", "tunnel"), oldest first.
  std::vector<Json::Value> Events(const std::string& kind) const {
    std::vector<Json::Value> events;
    std::istringstream lines(Network::Testing::ReadFileText(dir_ / "events.jsonl").value_or(""));
    for (std::string line; std::getline(lines, line);) {
      Json::Value event;
      std::istringstream(line) >> event;
      if (event["event"].asString() == kind) events.push_back(event);
    }
    return events;
  }
  std::size_t Count(const std::string& kind) const { return Events(kind).size(); }

 private:
  TestTempDir dir_;
  std::unique_ptr<Network::Testing::ChildProcess> process_;
  std::unique_ptr<Network::Testing::ScopedEnv> certFile_;
  std::unique_ptr<Network::Testing::ScopedEnv> certDir_;
  int port_ = 0;
  int proxyPort_ = 0;
};

}  // namespace OnlineTesting
