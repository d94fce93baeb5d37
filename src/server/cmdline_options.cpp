/*
 * Turns argv into a CommandLineOptions record in stages that share one variables map. The parser
 * fills the map from the arguments, LoadConfigFile adds the members that are not there yet,
 * NoteIgnored compares the result with the option table, and then the readers for one run mode
 * copy values into the record. The order matters: the file has to be merged after the arguments so
 * that the arguments win, and the ignored names can only be collected once both sources are in. No
 * option has a parser default, so an entry in the map means that it was given, and the defaults
 * are the record's own member initialisers.
 */
#include "server/cmdline_options.h"

#include <boost/program_options.hpp>
#include <string>
#include <vector>

#include "common/code_page.h"
#include "common/error.h"
#include "common/message_catalog.h"
#include "common/text_format.h"
#include "common/utf8.h"
#include "server/config_file.h"

namespace po = boost::program_options;

namespace Http::Server {
namespace {

// Code of the errors thrown here for a user name that cannot be lower-cased and for a negative
// level.
constexpr std::uint32_t kErrorBadOption = 1;

// The four option groups, joined into one description.
po::options_description DescribeOptions() {
  constexpr unsigned kLineLength = 80;
  constexpr unsigned kMinDescriptionLength = 40;
  // One option a line.
  // clang-format off
  po::options_description start("Start options", kLineLength, kMinDescriptionLength);
  // Options without a value type are switches. Readers test them with count() and never read a
  // value, because the command line and the configuration file store different types for them.
  start.add_options()
      ("exec-handler", "Execute handler")
      ("not-use-recursive-batch-handlers", "Do not use recursive batch handlers")
      ("dump-dir", po::value<std::string>(), "Path to save crash dumps")
      ("jwt-key", po::value<std::string>(), "Base64-encoded JWT validation key value");

  po::options_description exec("Execute handler options", kLineLength, kMinDescriptionLength);
  exec.add_options()
      ("user-name", po::value<std::string>(), "<userName>")
      ("uri", po::value<std::string>(), "<uri>")
      ("response-file", po::value<std::string>(), "<response file>");

  po::options_description server("Server options", kLineLength, kMinDescriptionLength);
  server.add_options()
      ("port", po::value<int>(), "Specify listening port")
      ("log-level", po::value<int>(), "Specify logging level for server")
      ("vqn-log-level", po::value<int>(), "Specify VQN logging level for server")
      ("vqn-log-path", po::value<std::string>(), "Specify VQN log file path")
      ("page-cache-limit", po::value<int>(), "Specify page cache size limit for archive library")
      ("console-log-level", po::value<int>(), "Specify console logging level for server")
      ("ssl-private-key-path", po::value<std::string>(), "Run as https, path to private key")
      ("ssl-public-key-path", po::value<std::string>(), "Run as https, path to public certificate")
      ("service", "Run as service instead of console")
      ("local-path", po::value<std::string>(), "Store archives localy")
      ("server-name", po::value<std::string>(), "Specify server name");
  // clang-format on

  po::options_description config("Configruation options", kLineLength, kMinDescriptionLength);
  config.add_options()("config-path", po::value<std::string>(), "Path to configuration file");

  po::options_description all;
  all.add(start).add(exec).add(server).add(config);
  return all;
}

// The lower-case form of a user name.
Common::UString ToLower(Common::UString text) {
  if (!Common::ToLowerInPlace(text)) {
    const std::string message =
        Common::FormatWithArgument(Common::GetMessageText8(Common::Msg::LowerCaseFailed), Common::ConvertToUtf8(text));
    Common::ThrowError(Common::Error(kErrorBadOption, message.c_str(), ERROR_LOCATION));
  }
  return text;
}

// Reads the option's value when present; a value of another type (possible
// only from the configuration file) throws boost::bad_any_cast.
template <typename T>
bool Read(const po::variables_map& map, const char* name, T& out) {
  // T is deduced from `out` and has to be exactly the type stored in the map: int or std::string.
  // When the option is absent `out` keeps its value, so the port stays 8081 unless one is given.
  const auto found = map.find(name);
  if (found == map.end()) return false;
  out = found->second.as<T>();
  return true;
}

// Fills the three exec fields that have options; the account type, method, version, headers and
// body keep their initial values. The user name is lower-cased here, so everything after this sees
// one spelling of it.
void ReadExecOptions(const po::variables_map& map, CommandLineOptions::ExecPart& exec) {
  std::string text;
  if (Read(map, "user-name", text)) exec.credentials.userName = ToLower(Common::ConvertFromUtf8(text));
  Read(map, "uri", exec.uri);
  // Decoded as UTF-8, like every other path, so that non-ASCII names are kept.
  if (Read(map, "response-file", text)) exec.responseFile = Common::ConvertFromUtf8(text);
}

// Copies the server options and appends to `ignored` when an HTTPS path comes alone. A negative
// level throws out of the middle of this function, so the record must not be used after a failure.
void ReadServerOptions(const po::variables_map& map, CommandLineOptions::ServerPart& server,
                       std::vector<std::string>& ignored) {
  int number = 0;
  std::string text;
  Read(map, "port", server.port);
  Read(map, "server-name", server.serverName);
  // The number given is a verbosity and is translated before it is stored: --log-level=0 stores 4.
  // The defaults in the record are already translated levels.
  if (Read(map, "log-level", number)) server.serverTraceLevel = GetServerTraceLevel(number);
  if (Read(map, "vqn-log-level", number)) server.vqnIoLogLevel = GetVqnIoLogLevel(number);
  Read(map, "vqn-log-path", server.vqnIoLogPath);
  if (Read(map, "console-log-level", number)) server.consoleTraceLevel = GetServerTraceLevel(number);
  // HTTPS needs both files; one of them alone is ignored.
  const bool hasKey = map.count("ssl-private-key-path") != 0, hasCertificate = map.count("ssl-public-key-path") != 0;
  if (hasKey && hasCertificate) {
    Read(map, "ssl-private-key-path", server.sslPrivateKeyPath);
    Read(map, "ssl-public-key-path", server.sslCertificatePath);
  } else if (hasKey != hasCertificate) {
    // The option that was given comes first in the message and the missing one second.
    ignored.push_back(Common::FormatWithTwoArguments(Common::GetMessageText8(Common::Msg::HttpsOptionAlone),
                                                     hasKey ? "--ssl-private-key-path" : "--ssl-public-key-path",
                                                     hasKey ? "--ssl-public-key-path" : "--ssl-private-key-path"));
  }
  if (map.count("service")) server.service = true;
  // Has to be read before the page-cache limit, whose fallback below looks at localPath.
  if (Read(map, "local-path", text)) server.localPath = Common::ConvertFromUtf8(text);
  // An explicit limit wins over the one implied by local storage, and even 0 counts as a limit,
  // since noPageCacheLimit is cleared separately.
  if (Read(map, "page-cache-limit", number)) {
    server.noPageCacheLimit = false;
    // Widened as a signed number first, so a negative value is sign-extended: -1 becomes
    // 18446744073709551615.
    server.pageCacheLimit = static_cast<std::uint64_t>(static_cast<std::int64_t>(number));
  } else if (!server.localPath.empty()) {
    // Local storage without a limit gets 64 << 20 = 67108864. An empty local-path counts as none
    // and leaves the cache unlimited.
    server.noPageCacheLimit = false;
    server.pageCacheLimit = kLocalPageCacheLimit;
  }
}

// Unknown options by the name they were given with (the value cut off),
// plain arguments by their number, and configuration members that name no
// option.
void NoteIgnored(const po::options_description& description, const po::parsed_options& parsed,
                 const po::variables_map& map, CommandLineOptions::IgnoredPart& ignored) {
  // Walks the parsed list and not the map, because po::store drops unregistered options and plain
  // arguments.
  for (const po::option& option : parsed.options) {
    // The word after an unknown option is a separate entry: "--more x" adds "--more" to the items
    // and counts x as a plain argument.
    if (option.string_key.empty() || option.position_key >= 0) {
      ++ignored.plainArguments;
    } else if (option.unregistered && !option.original_tokens.empty()) {
      const std::string& token = option.original_tokens.front();
      // "--other=1" becomes "--other". Without an equals sign find() gives npos and substr keeps
      // the whole token.
      ignored.items.push_back(token.substr(0, token.find('=')));
    }
  }
  // Command-line options in the map are all registered, so a name that is missing from the table
  // can only have come from the configuration file.
  for (const auto& [name, value] : map) {
    // The false asks for a whole-name match, so a member called "por" is not taken for "port".
    if (!description.find_nothrow(name, false)) {
      ignored.items.push_back(
          Common::FormatWithArgument(Common::GetMessageText8(Common::Msg::ConfigMemberIgnored), name));
    }
  }
}

}  // namespace

std::string DescribeIgnoredOptions(const CommandLineOptions::IgnoredPart& ignored) {
  std::vector<std::string> items = ignored.items;
  // Works on a copy of the items so that the count of plain arguments can go last: one item
  // "--unknown" and a count of 2 give "--unknown, " followed by the text for 2 arguments.
  if (ignored.plainArguments) {
    items.push_back(Common::FormatWithArgument(Common::GetMessageText8(Common::Msg::PlainArgumentsIgnored),
                                               std::to_string(ignored.plainArguments)));
  }
  if (items.empty()) return std::string();
  std::string list;
  for (const std::string& item : items) list += (list.empty() ? "" : ", ") + item;
  return Common::FormatWithArgument(Common::GetMessageText8(Common::Msg::OptionsIgnored), list);
}

std::int32_t GetServerTraceLevel(std::int32_t value) {
  // ThrowError must not return here, as a negative value would index in front of the table below.
  if (value < 0) {
    Common::ThrowError(Common::Error(kErrorBadOption, Common::GetMessageText8(Common::Msg::ServerTraceLevelIncorrect),
                                     ERROR_LOCATION));
  }
  // The scale is reversed: 0, 1 and 2 give 4, 3 and 2, and everything from 3 up gives 1. The bound
  // in the return has to match the size of this table.
  static constexpr std::int32_t kLevels[] = {4, 3, 2};
  return value < 3 ? kLevels[value] : 1;
}

std::int32_t GetVqnIoLogLevel(std::int32_t value) {
  if (value < 0) {
    Common::ThrowError(
        Common::Error(kErrorBadOption, Common::GetMessageText8(Common::Msg::VqnIoLogLevelIncorrect), ERROR_LOCATION));
  }
  // The levels have gaps: 3 gives 4 and 6 gives 8, skipping 3 and 7. From 7 up the result is 9, so
  // 100 gives 9 too.
  static constexpr std::int32_t kLevels[] = {0, 1, 2, 4, 5, 6, 8};
  return value < 7 ? kLevels[value] : 9;
}

CommandLineOptions ParseCommandLine(int argc, const char* const* argv) {
  // Held in a variable because the parsed result keeps a pointer to the description, which
  // po::store uses to check and convert the values.
  const po::options_description description = DescribeOptions();
  po::variables_map map;
  // Unknown options are only marked as unregistered instead of throwing. Known options with a bad,
  // missing or repeated value still throw, here or in the store below, whichever mode is chosen.
  const po::parsed_options parsed = po::command_line_parser(argc, argv).options(description).allow_unregistered().run();
  po::store(parsed, map);

  std::string configPath;
  // A config-path member inside the file has no effect, since that name is already in the map;
  // files therefore do not nest.
  if (Read(map, "config-path", configPath)) LoadConfigFile(configPath, map);

  CommandLineOptions options;
  // Runs before the mode is chosen, so unknown names are reported in both modes; a note about a
  // lone HTTPS path is appended after these.
  NoteIgnored(description, parsed, map, options.ignored);
  // Presence is enough. A false in the file is never stored, and it cannot switch off a switch
  // given on the command line.
  if (map.count("exec-handler")) options.execHandler = true;
  if (map.count("not-use-recursive-batch-handlers")) options.useRecursiveBatchHandlers = false;

  std::string text;
  if (Read(map, "dump-dir", text)) options.dumpFolder = Common::ConvertFromUtf8(text);
  Read(map, "jwt-key", options.jwtKey);

  // Only one group is read, so with --exec-handler a --log-level=-1 is neither translated nor
  // rejected.
  if (options.execHandler) {
    ReadExecOptions(map, options.exec);
  } else {
    ReadServerOptions(map, options.server, options.ignored.items);
  }
  return options;
}

}  // namespace Http::Server
