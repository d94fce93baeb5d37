// Which HTTP proxy, if any, the registration-server client goes through: the
// environment ("https_proxy", else "http_proxy") or the machine-wide setting
// HKEY_LOCAL_MACHINE\Software\Veltora\Global\HttpProxy (values "Enabled",
// "Host", "Port"), which wins when it is enabled. Read afresh on every call;
// nothing throws. User information in a proxy URL is dropped and never used
// or traced. A port outside 0-65535 is refused (no proxy), never wrapped.
#pragma once

#include <cstdint>
#include <string>

namespace Tevlar {

struct HttpProxySettings {
  std::string host;
  std::uint16_t port = 80;
};

// Each fills the record in place and answers whether it names a proxy (a
// host and a non-zero port).
bool GetProxyFromEnvironment(HttpProxySettings& settings);
bool GetProxyFromRegistry(HttpProxySettings& settings);
bool GetHttpProxySettings(HttpProxySettings& settings);

}  // namespace Tevlar
