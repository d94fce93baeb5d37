// Test helper: the fake registration server and CONNECT proxy of
// tests/e2e/fake_registration_server.py, started in a temporary folder and
// trusted through SSL_CERT_FILE for the helper's lifetime.
#pragma once

#include <json/json.h>

#include <cstddef>
#include <string>
#include <vector>

#include "online/fake_server_process_test_util.h"

namespace OnlineTesting {

class FakeRegistrationServer : public FakeServerProcess {
 public:
  // With `pkiOf`, this server uses the certificates of that one, so that both
  // are trusted at once.
  explicit FakeRegistrationServer(const std::vector<std::string>& options = {},
                                  const FakeRegistrationServer* pkiOf = nullptr)
      : FakeServerProcess("fake_registration_server.py", options, pkiOf ? pkiOf->Folder() : std::string()) {}

  int ProxyPort() const { return ReadyInfo()["proxy_port"].asInt(); }

  // The logged events of one kind ("connection", "call", "tunnel"), oldest first.
  using FakeServerProcess::Events;
  std::size_t Count(const std::string& kind) const { return Events(kind).size(); }
};

}  // namespace OnlineTesting
