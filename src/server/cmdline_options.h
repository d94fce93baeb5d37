// The program's options: the command line, merged with the JSON configuration
// file that "config-path" may name (the command line wins), turned into one
// plain record. The record holds no parser types, so it can travel to both
// run modes; the parser itself stays in cmdline_options.cpp.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/ustring.h"
#include "server/credentials.h"

namespace Http::Server {

// Account types of a login session.
inline constexpr std::int32_t kConsumerAccount = 1;
// Method and version bytes of the exec-handler request.
inline constexpr std::uint8_t kMethodGet = 0;
inline constexpr std::uint8_t kVersionHttp11 = 2;
// The page-cache limit used when archives are stored locally and no limit is
// given.
inline constexpr std::uint64_t kLocalPageCacheLimit = 64ull << 20;

struct CommandLineOptions {
  bool execHandler = false;
  bool useRecursiveBatchHandlers = true;

  // Read by main and server mode only.
  struct ServerPart {
    std::int32_t port = 8081;
    std::int32_t serverTraceLevel = 1;
    std::int32_t consoleTraceLevel = 3;
    std::int32_t vqnIoLogLevel = 2;
    std::string vqnIoLogPath;
    bool noPageCacheLimit = true;
    std::uint64_t pageCacheLimit = 0;
    std::string sslPrivateKeyPath;
    std::string sslCertificatePath;
    bool service = false;
    Common::UString localPath;
    std::string serverName;
  } server;

  // Read by exec-handler mode only.
  struct ExecPart {
    Credentials credentials;
    std::int32_t accountType = kConsumerAccount;
    std::uint8_t httpVersion = kVersionHttp11;
    std::uint8_t method = kMethodGet;
    std::string uri;
    std::map<std::string, std::string> requestHeaders;
    std::string requestBody;
    Common::UString responseFile;
  } exec;

  Common::UString dumpFolder;
  std::string jwtKey;

  // What the parse ignored, for one warning line: options the table does not
  // know (names only: a value may be a secret), members of the configuration
  // file that name no option, an HTTPS path given without the other one, and
  // the number of plain arguments.
  struct IgnoredPart {
    std::vector<std::string> items;
    std::size_t plainArguments = 0;
  } ignored;
};

// Parses the arguments (options the table does not know, and non-option
// arguments, are ignored and listed in `ignored`) and the configuration file
// they name. Throws
// Common::Error for bad levels and configuration files, and the parser's
// std::exception for malformed options or values of the wrong type.
CommandLineOptions ParseCommandLine(int argc, const char* const* argv);

// The warning line that names what the parse ignored; empty when nothing was.
std::string DescribeIgnoredOptions(const CommandLineOptions::IgnoredPart& ignored);

// 0-based verbosity -> trace level (0 error .. 3+ debug). Throws code 1 for
// negative values.
std::int32_t GetServerTraceLevel(std::int32_t value);
// 0-based verbosity -> level of the archive I/O library. Throws code 1 for
// negative values.
std::int32_t GetVqnIoLogLevel(std::int32_t value);

}  // namespace Http::Server
