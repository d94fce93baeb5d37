// Test helper: a fake server script of tests/e2e run in a temporary folder
// for the helper's lifetime, its certificate authority trusted through
// SSL_CERT_FILE and SSL_CERT_DIR meanwhile. The script writes "ready.json"
// once it listens and logs one JSON object a line to "events.jsonl".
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

class FakeServerProcess {
 public:
  bool Ready() const { return port_ > 0; }
  int Port() const { return port_; }
  const std::string& Folder() const { return dir_.Path(); }

 protected:
  // Runs `script` with `options`; with `pkiFolder`, on the certificates of
  // that folder (another fake's), so that both are trusted at once.
  FakeServerProcess(const std::string& script, const std::vector<std::string>& options, const std::string& pkiFolder) {
    if (!pkiFolder.empty()) {
      for (const auto& entry : std::filesystem::directory_iterator(pkiFolder)) {
        const std::string name = entry.path().filename().string();
        if (name.ends_with(".crt") || name.ends_with(".key")) std::filesystem::copy(entry.path(), dir_ / name);
      }
    }
    std::vector<std::string> argv = {"python3", Network::Testing::E2eScript(script), dir_.Path()};
    argv.insert(argv.end(), options.begin(), options.end());
    process_ = std::make_unique<Network::Testing::ChildProcess>(argv);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end && process_->Running()) {
      if (auto text = Network::Testing::ReadFileText(dir_ / "ready.json")) {
        std::istringstream(*text) >> ready_;
        port_ = ready_["port"].asInt();
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    certFile_ = std::make_unique<Network::Testing::ScopedEnv>("SSL_CERT_FILE", (dir_ / "ca.crt").c_str());
    certDir_ = std::make_unique<Network::Testing::ScopedEnv>("SSL_CERT_DIR", dir_.Path().c_str());
  }

  // What the script wrote to "ready.json" (null while it is not ready).
  const Json::Value& ReadyInfo() const { return ready_; }

  // The logged events whose "event" is `kind`, oldest first.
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

  TestTempDir dir_;

 private:
  std::unique_ptr<Network::Testing::ChildProcess> process_;
  std::unique_ptr<Network::Testing::ScopedEnv> certFile_;
  std::unique_ptr<Network::Testing::ScopedEnv> certDir_;
  Json::Value ready_;
  int port_ = 0;
};

}  // namespace OnlineTesting
