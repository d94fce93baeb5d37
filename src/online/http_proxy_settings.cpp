#include "online/http_proxy_settings.h"

#include <cctype>
#include <cstdio>

#include "common/environment.h"
#include "common/trace.h"
#include "common/utf8.h"
#include "config/registry_helpers.h"

namespace Tevlar {
namespace {

constexpr std::uint32_t kTraceFacility = 0x272;
constexpr const char16_t* kProxyKey = u"Software\\Veltora\\Global\\HttpProxy";

void TraceDebug(const std::string& text) { Common::Trace(1, kTraceFacility, 0, text.c_str()); }

std::string Describe(const char* prefix, const HttpProxySettings& settings) {
  char buffer[4096];
  std::snprintf(buffer, sizeof(buffer), "%s %s:%d", prefix, settings.host.c_str(), settings.port);
  return buffer;
}

// A port text as strtol reads it (leading blanks and a sign, digits up to the
// first other character, none gives 0); false for values outside 0-65535.
bool ParsePort(const std::string& text, std::uint16_t& port) {
  std::size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  std::uint64_t value = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    value = value * 10 + static_cast<unsigned>(text[i] - '0');
    if (value > 65535) return false;
  }
  if (negative && value != 0) return false;
  port = static_cast<std::uint16_t>(value);
  return true;
}

}  // namespace

bool GetProxyFromEnvironment(HttpProxySettings& settings) {
  Common::UString value = Common::GetEnvironmentVariable(u"https_proxy");
  if (value.empty()) value = Common::GetEnvironmentVariable(u"http_proxy");
  if (value.empty()) {
    TraceDebug("HTTP proxy environment variable is not set");
    return false;
  }
  std::string text = Common::WideToAscii(value);
  if (text.starts_with("http://")) {
    text.erase(0, 7);
  } else if (text.starts_with("https://")) {
    text.erase(0, 8);
  }
  if (!text.empty()) {
    if (text.back() == '/') text.pop_back();
    // User name and password of the proxy are dropped here, before any trace.
    const auto at = text.rfind('@');
    if (at != std::string::npos) text.erase(0, at + 1);
    if (!text.empty()) {
      const auto colon = text.rfind(':');
      const auto bracket = text.rfind(']');
      if (colon == std::string::npos || (bracket != std::string::npos && bracket > colon)) {
        settings.host = text;
      } else {
        std::uint16_t port = 0;
        if (!ParsePort(text.substr(colon + 1), port)) {
          TraceDebug("The HTTP proxy environment variable names a port outside 0-65535");
          return false;
        }
        settings.host = text.substr(0, colon);
        settings.port = port;
      }
    }
  }
  TraceDebug(Describe("Environment variable provided HTTP proxy settings", settings));
  return !settings.host.empty() && settings.port != 0;
}

bool GetProxyFromRegistry(HttpProxySettings& settings) {
  std::uint32_t enabled = 0;
  if (Common::RegistryReadValue(Common::HKEY_LOCAL_MACHINE, kProxyKey, u"Enabled", enabled).IsFailure() ||
      enabled == 0) {
    TraceDebug("HTTP proxy is disabled by Veltora settings");
    return false;
  }
  TraceDebug("HTTP proxy is enabled by Veltora settings");
  Common::UString host;
  if (Common::RegistryReadValue(Common::HKEY_LOCAL_MACHINE, kProxyKey, u"Host", host).IsSuccess() && !host.empty()) {
    settings.host = Common::WideToAscii(host);
  }
  std::uint32_t port = 0;
  if (Common::RegistryReadValue(Common::HKEY_LOCAL_MACHINE, kProxyKey, u"Port", port).IsSuccess() && port != 0) {
    if (port > 65535) {
      TraceDebug("The HTTP proxy setting names a port outside 0-65535");
      return false;
    }
    settings.port = static_cast<std::uint16_t>(port);
  }
  TraceDebug(Describe("Veltora provided HTTP proxy settings", settings));
  return !settings.host.empty() && settings.port != 0;
}

bool GetHttpProxySettings(HttpProxySettings& settings) {
  if (!GetProxyFromEnvironment(settings)) return GetProxyFromRegistry(settings);
  HttpProxySettings registry;
  if (GetProxyFromRegistry(registry)) {
    if (registry.host != settings.host || registry.port != settings.port) {
      settings.host = registry.host;
      settings.port = registry.port;
      TraceDebug(Describe("System HTTP proxy settings have been overridden by Veltora. Using", settings));
    }
    return !settings.host.empty() && settings.port != 0;
  }
  return true;
}

}  // namespace Tevlar
