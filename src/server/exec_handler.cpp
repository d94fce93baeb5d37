#include "server/exec_handler.h"

#include <cstdint>
#include <memory>

#include "archive/scheme_storage.h"
#include "common/message_catalog.h"
#include "common/trace.h"
#include "common/utf8.h"
#include "file/file_utils.h"
#include "http/body.h"
#include "http/cookies.h"
#include "http/request.h"
#include "http/request_tracer.h"
#include "http/session_request_handler.h"
#include "http/trace.h"
#include "http/waiting_handler.h"
#include "mobile/null_component_manager.h"
#include "server/logging_setup.h"
#include "server/online_settings.h"
#include "server/route_table.h"
#include "server/server_mode.h"
#include "server/session_services.h"

namespace Http::Server {
namespace {

constexpr std::uint32_t kErrorNoHandler = 1;
// The exec-handler mode traces at this level on both channels.
constexpr std::int32_t kExecTraceLevel = Common::kTraceInformation;

const char* VersionText(std::uint8_t version) {
  switch (version) {
    case 1: return "1.0";
    case 2: return "1.1";
    default: return "INVALID";
  }
}

std::string BodySizeText(Body& body) {
  if (!body.IsSizeKnown()) return "[unknown body size]";
  return "Body size, bytes: " + std::to_string(body.GetSize());
}

std::string HeaderText(const Headers& headers) {
  std::string text;
  HeaderDumper dumper(text);
  headers.Visit(dumper);
  return text;
}

// The bytes of a body that knows its size; none otherwise.
std::string BodyBytes(Body& body) {
  if (!body.IsSizeKnown()) return {};
  const std::uint64_t size = body.GetSize();
  const unsigned char* data = size ? body.GetData(UINT64_MAX) : nullptr;
  if (!data) return {};
  return std::string(reinterpret_cast<const char*>(data), size);
}

}  // namespace

void RunExecRequest(HandlerStore& store, const CommandLineOptions::ExecPart& options,
                    const std::string& sessionCookie) {
  std::map<std::string, std::string> headers = options.requestHeaders;
  if (!sessionCookie.empty()) headers["Cookie"] = sessionCookie;
  auto request = std::make_unique<SimpleRequest>(options.httpVersion, options.method, options.uri, headers,
                                                 std::make_unique<StringBody>(options.requestBody));

  SyncHandlerExecution matcher(request->GetMethod(), request->GetUri().GetPath().Path, options.responseFile);
  store.Visit(matcher);
  RequestHandler* handler = matcher.GetMatched();
  if (!handler) {
    Common::ThrowError(Common::Error(kErrorNoHandler, Common::GetMessageText8(Common::Msg::NoMatchingHandler),
                                     ERROR_LOCATION_AT("Execute", __LINE__)));
  }

  const std::string requestLine =
      FormatRequestLine(request->GetMethod(), request->GetUri()) + " HTTP/" + VersionText(request->GetVersion());
  Trace(Common::kTraceDebug, kServerFacility, 'S', 0, nullptr, "Request:\n%s",
        DumpRequest(requestLine, HeaderText(request->GetHeaders()), BodySizeText(*request->GetBody())).c_str());

  Async::WaitingHandler waiting;
  std::unique_ptr<Response> response;
  const std::shared_ptr<Async::Job> job = handler->Handle(std::move(request), response, waiting);
  waiting.Wait();
  // A handler that succeeded without an answer is answered as the engine
  // would answer it.
  if (!response) response = std::make_unique<SimpleResponse>(500);

  Body& body = *response->GetBody();
  Trace(Common::kTraceDebug, kServerFacility, 'S', 0, nullptr, "Response:\n%s",
        DumpResponse(response->GetStatus(), response->GetHeaders(), BodySizeText(body)).c_str());

  if (!options.responseFile.empty()) {
    // The answer itself, not a trace: its headers as they stand.
    const std::string dump = DumpResponse(response->GetStatus(), response->GetHeaders(), BodyBytes(body), true);
    WriteBinaryFile(options.responseFile, dump.data(), dump.size());
  }
}

std::int32_t Execute(const CommandLineOptions::ExecPart& options, bool useRecursiveBatchHandlers,
                     const std::string& jwtKey,
                     const std::shared_ptr<ArchiveServer::ArchiveLocationFactory>& locations) {
  // No component registers with this server and no execution context is
  // made; the manager only frames the run.
  const ArchiveServer::RunModeComponents components;
  const auto logging = InitializeExecLogging(kExecTraceLevel);
  // The data schemes of API versions v1 to v3 and the download scheme, kept
  // for the whole run (they go to the session manager and the route table);
  // a missing one stops the start-up here.
  const ArchiveServer::ProgramSchemes schemes = ArchiveServer::LoadProgramSchemes();
  const Common::VersionInfo version = GetServerVersion();
  TraceServerStarted(version);

  return RunGuardedStretch([&]() -> std::int32_t {
    SetUpOnlineSettings();
    HandlerStore store;
    RouteContext routes;
    // No local archive folder in this mode.
    routes.sessionManager = CreateProgramSessionManager(schemes, locations, jwtKey, Common::UString(), false);
    routes.accessData = GetProgramAccessDataFactory();
    routes.schemes = schemes.archiveSchemes;
    routes.downloadScheme = schemes.downloadScheme;
    routes.version = version.GetText();
    routes.useRecursiveBatchHandlers = useRecursiveBatchHandlers;
    RegisterRoutes(store, routes);
    // The login session of the named user; a login of it travels as the
    // "qvj-session-id" cookie (the session's own id opens nothing). The request comes from the back end itself, so
    // it also carries the user's "backend-session-id": without it the
    // session-bound handlers would only answer with the redirect that asks a
    // client to set that cookie, which this mode cannot follow.
    const std::shared_ptr<ArchiveServer::Tracer> tracer(CreateRequestTracer(0, "Service", ""));
    const std::shared_ptr<Session> session =
        routes.sessionManager->OpenSession(options.credentials, Common::UString(), options.accountType, tracer);
    RunExecRequest(
        store, options,
        JoinCookies({{Mobile::kSessionIdCookie, routes.sessionManager->OpenLogin(session)},
                     {Mobile::kBackendSessionCookie, Common::ConvertToUtf8(session->GetCredentials().userName)}}));
    return 0;
  });
}

}  // namespace Http::Server
