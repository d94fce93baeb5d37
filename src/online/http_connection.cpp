#include "online/http_connection.h"

#include <arpa/inet.h>

#include <map>
#include <string>
#include <utility>

#include "common/environment.h"
#include "common/message_catalog.h"
#include "common/text_format.h"
#include "common/trace.h"
#include "common/utf8.h"
#include "config/registry_hives.h"
#include "config/registry_key.h"
#include "net/https_client.h"
#include "net/uri_parts.h"
#include "online/account_errors.h"
#include "platform/thread_safety.h"

namespace Backup::Online {
namespace {

const Common::ErrorFieldKind kLibraryFields("Why,Code,$module", {{"Why", Common::ErrorFieldType::Text},
                                                                 {"Code", Common::ErrorFieldType::Number}});

constexpr char16_t kConnectionFailed[] = u"Failed to establish connection with Veltora Cloud Storage.";

// The factory registry.
struct Registry {
  Platform::Mutex mu;
  std::map<int, std::shared_ptr<HttpConnectionFactory>> factories GUARDED_BY(mu);
};

Registry& Factories() {
  static Registry* registry = new Registry;
  return *registry;
}

// A failure of the HTTP exchange: 0x1270002 with the description and the
// fault code; system and transport faults become 0x12700AE over it.
Common::Error MakeTransportError(const Common::Error& failure, Common::ErrorLocation location) {
  const int faultCode = static_cast<int>(static_cast<std::int64_t>(failure.GetNumberField("Code")));
  const char* kind = failure.GetTextField("Kind");
  Common::Error library(kErrorTransportLibrary, failure.Describe().c_str(), kLibraryFields,
                        {kind ? kind : "", faultCode}, location);
  library.AddReason(failure);
  if (faultCode != Network::kFaultSystemError && faultCode != Network::kFaultTransportError) return library;
  Common::Error connection(kErrorConnection, kConnectionFailed, location);
  connection.AddReason(library);
  return connection;
}

bool IsLoopbackHost(const std::string& host) {
  if (host == "localhost") return true;
  unsigned char address[16];
  if (inet_pton(AF_INET, host.c_str(), address) == 1) return address[0] == 127;
  if (inet_pton(AF_INET6, host.c_str(), address) == 1) {
    static const unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::equal(address, address + 16, kLoopback);
  }
  return false;
}

// The host as the HTTP client takes it (IPv6 literals without brackets).
std::string HostName(const Common::UriParts& endpoint) {
  std::string host = Common::ConvertToUtf8(endpoint.Host);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

std::string Narrow(const Common::UString& text) { return Common::WideToAscii(text); }

std::int32_t TraceLevelFromEnvironment() {
  const Common::UString value = Common::GetEnvironmentVariable(u"RPC_TRACE_LEVEL");
  if (value == u"info") return Common::kTraceInformation;
  if (value == u"warn") return Common::kTraceWarning;
  if (value == u"error") return Common::kTraceError;
  return Common::kTraceDebug;
}

// One trace line with the "tag", "file" and "function" arguments.
void TraceLine(std::int32_t level, std::uint64_t tag, int line, const Common::UString& text) {
  char tagText[32];
  std::snprintf(tagText, sizeof tagText, "0x%llx", static_cast<unsigned long long>(tag));
  const std::string file = std::string(__FILE__) + ":" + std::to_string(line);
  Common::TraceArgument tagArgument(tagText);
  Common::TraceArgument fileArgument(file.c_str());
  Common::TraceArgument functionArgument("SendPostRequest");
  const Common::NamedTraceArgument arguments[] = {
      {"tag", &tagArgument}, {"file", &fileArgument}, {"function", &functionArgument}};
  Common::TraceWithArguments(level, Common::GetErrorFacility(kErrorTraceEvent),
                             Common::GetErrorNumber(kErrorTraceEvent), text.c_str(), arguments, 3);
}

#define TRACE_SITE(level, text) TraceLine((level), Common::SourceFileConstant(__FILE__) + __LINE__, __LINE__, (text))

std::string UserAgent() {
  const Common::UChar* product = Common::GetMessageText(Common::Msg::ProductDisplayName);
  const char* locale = Common::GetMessageText8(Common::Msg::UserAgentLocale);
  const Common::UString agent = Common::FormatPlaceholders(
      u"{0}/{1} ({2};{3})", {product ? product : u"", u"1", Common::AsciiToWide(locale ? locale : ""), u""});
  return Common::ConvertToUtf8(agent);
}

class Connection : public HttpConnection {
 public:
  Connection(Common::UriParts endpoint, int timeoutSeconds, bool allowPlainHttp, const ProxySettings& proxy)
      : endpoint_(std::move(endpoint)) {
    Network::HttpsClientOptions options;
    const bool plain = UsesPlainHttp(endpoint_, allowPlainHttp);
    options.host = HostName(endpoint_);
    options.port = static_cast<std::uint16_t>(endpoint_.Port >= 0 ? endpoint_.Port : (plain ? 80 : 443));
    if (proxy.Enabled) {
      options.proxyHost = Common::ConvertToUtf8(proxy.Host);
      options.proxyPort = static_cast<std::uint16_t>(proxy.Port);
      options.proxyUser = Common::ConvertToUtf8(proxy.User);
      options.proxyPassword = Common::ConvertToUtf8(proxy.Password);
    }
    options.connectTimeout = std::chrono::seconds(timeoutSeconds);
    options.ioTimeout = std::chrono::seconds(timeoutSeconds);
    options.maxAnswerBytes = kMaxAnswerBytes;
    try {
      options.plain = plain;
      client_ = Network::CreateHttpsClient(std::move(options));
    } catch (const Common::Error& error) {
      if (error.GetCode() != Network::kErrorHttpsTransport) throw;
      Common::ThrowError(MakeTransportError(error, ERROR_LOCATION_AT("CreateHttpProtocol", __LINE__)));
    }
    userAgent_ = UserAgent();
  }

  Common::UString SendPostRequest(const PostData& data) override {
    if (traceLevel_ == 0) traceLevel_ = TraceLevelFromEnvironment();
    const Common::UString address = EndpointText();
    TRACE_SITE(traceLevel_, u"Request: " + address + u" " + MaskSecrets(data.Body));

    Network::HttpsRequest request;
    request.method = "POST";
    request.target = Narrow(endpoint_.Path);
    if (request.target.empty()) request.target = "/";
    request.headers = {{"Content-Type", Narrow(data.ContentType)}, {"User-Agent", userAgent_}};
    request.body = Common::ConvertToUtf8(data.Body);
    Network::HttpsResponse response;
    try {
      response = client_->Send(request);
    } catch (const Common::Error& error) {
      if (error.GetCode() != Network::kErrorHttpsTransport) throw;
      TRACE_SITE(Common::kTraceDebug,
                 u"Exception: " + address + u" " + error.Describe() + u" : " +
                     Common::AsciiToWide(std::to_string(static_cast<std::int64_t>(error.GetNumberField("Code")))));
      Common::ThrowError(MakeTransportError(error, ERROR_LOCATION_AT("SendPostRequest", __LINE__)));
    }
    if (response.status != 200) {
      const std::string text = "The account service answered with the HTTP status " + std::to_string(response.status);
      Common::Error failure(kErrorTransportLibrary, text.c_str(), kLibraryFields,
                            {"http", Network::kFaultTransportError}, ERROR_LOCATION_AT("SendPostRequest", __LINE__));
      Common::Error connection(kErrorConnection, kConnectionFailed, ERROR_LOCATION_AT("SendPostRequest", __LINE__));
      connection.AddReason(failure);
      TRACE_SITE(Common::kTraceDebug, u"Exception: " + address + u" " + Common::AsciiToWide(text) + u" : " +
                                          Common::AsciiToWide(std::to_string(Network::kFaultTransportError)));
      Common::ThrowError(connection);
    }
    Common::UString answer = Common::ConvertFromUtf8(response.body);
    TRACE_SITE(traceLevel_, u"Response: " + address + u" " + MaskSecrets(answer));
    return answer;
  }

 private:
  Common::UString EndpointText() {
    Common::UriParts copy = endpoint_;
    try {
      return Common::UnparseUri(copy);
    } catch (const Common::Error&) {
      return copy.Scheme + u"://" + copy.Host;
    }
  }

  Common::UriParts endpoint_;
  std::unique_ptr<Network::HttpsClient> client_;
  std::string userAgent_;
  std::int32_t traceLevel_ = 0;  // 0: not read yet
};

class ConnectionFactory : public HttpConnectionFactory {
 public:
  ConnectionFactory(std::unique_ptr<UriHolder> uris, int timeoutSeconds, std::shared_ptr<ProxySettingsGetter> proxies)
      : uris_(std::move(uris)), timeoutSeconds_(timeoutSeconds), proxies_(std::move(proxies)) {}

  std::unique_ptr<HttpConnection> Create() override {
    Common::UriParts endpoint = uris_->GetUri();
    ProxySettings proxy;
    if (proxies_) {
      if (std::unique_ptr<ProxySettings> settings = proxies_->GetProxySettings()) proxy = *settings;
    }
    return std::make_unique<Connection>(std::move(endpoint), timeoutSeconds_, uris_->AllowsPlainHttp(), proxy);
  }

 private:
  std::unique_ptr<UriHolder> uris_;
  int timeoutSeconds_;
  std::shared_ptr<ProxySettingsGetter> proxies_;
};

class DynamicUriHolder : public UriHolder {
 public:
  explicit DynamicUriHolder(std::shared_ptr<Cfg::AccountServer> configuration)
      : configuration_(std::move(configuration)) {}
  Common::UriParts GetUri() override { return Common::UriParts(Common::ConvertFromUtf8(configuration_->GetRpc().Uri)); }
  bool AllowsPlainHttp() override { return configuration_->GetRpc().AllowPlainHttp; }

 private:
  std::shared_ptr<Cfg::AccountServer> configuration_;
};

class FixedProxySettingsGetter : public ProxySettingsGetter {
 public:
  std::unique_ptr<ProxySettings> GetProxySettings() override { return std::make_unique<ProxySettings>(); }
};

// The end of the element's content: the next "<".
std::size_t ContentEnd(const Common::UString& text, std::size_t from) {
  const std::size_t end = text.find(u'<', from);
  return end == Common::UString::npos ? text.size() : end;
}

void MaskRange(Common::UString& text, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i) text[i] = u'*';
}

}  // namespace

Common::UString MaskSecrets(const Common::UString& document) {
  Common::UString masked = document;
  for (const char16_t* name : {u"<Password>", u"<JWT>", u"<Token>"}) {
    const Common::UString open = name;
    for (std::size_t at = masked.find(open); at != Common::UString::npos; at = masked.find(open, at + 1)) {
      const std::size_t from = at + open.size();
      MaskRange(masked, from, ContentEnd(masked, from));
    }
  }
  const Common::UString url = u"<Url>";
  for (std::size_t at = masked.find(url); at != Common::UString::npos; at = masked.find(url, at + 1)) {
    const std::size_t end = ContentEnd(masked, at + url.size());
    for (std::size_t c = masked.find(u"cipher=", at); c != Common::UString::npos && c < end;
         c = masked.find(u"cipher=", c + 1)) {
      const std::size_t from = c + 7;
      std::size_t to = masked.find(u'&', from);
      if (to == Common::UString::npos || to > end) to = end;
      MaskRange(masked, from, to);
    }
  }
  return masked;
}

void RegisterAccountServiceFactories() {
  for (int kind : {1, 2}) {
    std::unique_ptr<Common::RegKey> key = RegistryTryOpenKey(GetOnlineBackupCfgKeyPath(), Common::HKEY_LOCAL_MACHINE);
    std::shared_ptr<Cfg::AccountServer> configuration =
        kind == 1 ? Cfg::CreateConsumerAccountServer(key) : Cfg::CreateBusinessAccountServer(key);
    std::unique_ptr<UriHolder> uris = CreateDynamicUriHolder(std::move(configuration));
    SetInstance(CreateHttpConnectionFactory(uris, kConnectionTimeoutSeconds, CreateFixedProxySettingsGetter()), kind);
  }
}

bool UsesPlainHttp(const Common::UriParts& endpoint, bool allowPlainHttp) {
  return endpoint.Scheme == u"http" && (allowPlainHttp || IsLoopbackHost(HostName(endpoint)));
}

void SetInstance(std::shared_ptr<HttpConnectionFactory> factory, int kind) {
  Registry& registry = Factories();
  Platform::MutexLock lock(registry.mu);
  registry.factories[kind] = std::move(factory);
}

std::shared_ptr<HttpConnectionFactory> GetInstance(int kind) {
  Registry& registry = Factories();
  {
    Platform::MutexLock lock(registry.mu);
    auto found = registry.factories.find(kind);
    if (found != registry.factories.end() && found->second) return found->second;
  }
  Common::ThrowError(Common::Error(kErrorFactoryNotInitialized,
                                   u"Internal error: The HTTP connection factory is not initialized.",
                                   ERROR_LOCATION_AT("GetInstance", __LINE__)));
}

std::shared_ptr<HttpConnectionFactory> CreateHttpConnectionFactory(std::unique_ptr<UriHolder>& uris, int timeoutSeconds,
                                                                   std::shared_ptr<ProxySettingsGetter> proxies) {
  return std::make_shared<ConnectionFactory>(std::move(uris), timeoutSeconds, std::move(proxies));
}

std::unique_ptr<UriHolder> CreateDynamicUriHolder(std::shared_ptr<Cfg::AccountServer> configuration) {
  return std::make_unique<DynamicUriHolder>(std::move(configuration));
}

std::shared_ptr<ProxySettingsGetter> CreateFixedProxySettingsGetter() {
  return std::make_shared<FixedProxySettingsGetter>();
}

}  // namespace Backup::Online
