/*
 * Tests the option parser from argv to the finished record, including the configuration file,
 * which is written to a temporary directory and read back through the real loader. Parse and
 * ParseError drive ParseCommandLine for the success and failure cases, and ConfigFileTest supplies
 * the files and the argument that names them. The expected numbers and messages are spelled out as
 * literals, so a change to a default, a level table or a message text shows up here. Several cases
 * plant the word s3cret in the input and check that it does not reach a message.
 */
#include "server/cmdline_options.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/any.hpp>
#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/error_format.h"
#include "common/utf8.h"
#include "file/temp_dir_test_util.h"

namespace Http::Server {
namespace {

// Parses the given arguments after a program name.
CommandLineOptions Parse(std::initializer_list<const char*> arguments) {
  // The parser skips the first element as the program name; without one the first real argument
  // would be lost.
  std::vector<const char*> argv{"tarvenhost"};
  argv.insert(argv.end(), arguments);
  return ParseCommandLine(static_cast<int>(argv.size()), argv.data());
}

// The head text of the error that parsing throws, with its code.
std::string ParseError(std::initializer_list<const char*> arguments, std::uint32_t* code = nullptr) {
  // Catches Common::Error only. The parser's own exceptions pass through and fail the test, so
  // cases that expect those use EXPECT_THROW.
  try {
    Parse(arguments);
  } catch (const Common::Error& error) {
    if (code) *code = error.GetCode();
    return Common::ConvertToUtf8(error.Describe());
  }
  // Reached only when nothing was thrown. The failure is recorded without ending the test, and
  // `code` keeps the value it had.
  ADD_FAILURE() << "no Common::Error";
  return {};
}

// Each test gets its own fixture object and with it its own directory member.
class ConfigFileTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running without a directory.
  void SetUp() override { ASSERT_FALSE(dir_.Path().empty()); }

  // Writes a configuration file and returns the "--config-path=..." argument.
  const char* Config(const std::string& text) {
    // Every call uses the same file name, so a test works with one configuration at a time.
    path_ = dir_.Write("config.json", text);
    argument_ = "--config-path=" + path_;
    // Points into argument_, so it is valid until the next call of Config or the end of the test.
    // Use one call for each Parse.
    return argument_.c_str();
  }

  TestTempDir dir_;
  // Kept so that tests can build the expected messages that name the file.
  std::string path_;
  std::string argument_;
};

TEST(CommandLineOptionsTest, NoArgumentsGiveTheDefaults) {
  // The record is checked after a full parse, which also shows that reading absent options leaves
  // the initial values alone.
  const CommandLineOptions options = Parse({});
  EXPECT_FALSE(options.execHandler);
  EXPECT_TRUE(options.useRecursiveBatchHandlers);
  EXPECT_EQ(options.server.port, 8081);
  EXPECT_EQ(options.server.serverTraceLevel, 1);
  EXPECT_EQ(options.server.consoleTraceLevel, 3);
  EXPECT_EQ(options.server.vqnIoLogLevel, 2);
  EXPECT_TRUE(options.server.noPageCacheLimit);
  EXPECT_EQ(options.server.pageCacheLimit, 0u);
  EXPECT_TRUE(options.server.sslPrivateKeyPath.empty());
  EXPECT_TRUE(options.server.sslCertificatePath.empty());
  // Plain numbers instead of the named constants, so that changing a constant fails the test.
  EXPECT_EQ(options.exec.accountType, 1);
  EXPECT_EQ(options.exec.httpVersion, 2);
  EXPECT_EQ(options.exec.method, 0);
  EXPECT_TRUE(options.jwtKey.empty());
}

TEST(CommandLineOptionsTest, LevelMaps) {
  // Covers each table entry, the first value past the table (3) and values far beyond it.
  const std::pair<int, int> server[] = {{0, 4}, {1, 3}, {2, 2}, {3, 1}, {7, 1}, {1000, 1}};
  for (const auto& [value, level] : server) EXPECT_EQ(GetServerTraceLevel(value), level) << value;
  // 3 to 4 and 6 to 8 are the places where the levels skip a number; 7 is the first value past the
  // table.
  const std::pair<int, int> vqn[] = {{0, 0}, {1, 1}, {2, 2}, {3, 4}, {4, 5}, {5, 6}, {6, 8}, {7, 9}, {100, 9}};
  for (const auto& [value, level] : vqn) EXPECT_EQ(GetVqnIoLogLevel(value), level) << value;
}

TEST(CommandLineOptionsTest, NegativeLevelsFailWithCodeOne) {
  std::uint32_t code = 0;
  EXPECT_EQ(ParseError({"--log-level=-1"}, &code), "Server trace level is specified incorrectly.");
  EXPECT_EQ(code, 1u);
  // The console level goes through the same function as the server level, hence the same message.
  EXPECT_EQ(ParseError({"--console-log-level=-3"}), "Server trace level is specified incorrectly.");
  EXPECT_EQ(ParseError({"--vqn-log-level=-5"}, &code), "VqnIo log level is specified incorrectly.");
  EXPECT_EQ(code, 1u);
}

TEST(CommandLineOptionsTest, ServerOptionsAreRead) {
  // The console level is given as two separate arguments and the others with an equals sign, so
  // both forms are covered.
  const CommandLineOptions options =
      Parse({"--port=9123", "--log-level=0", "--console-log-level", "2", "--vqn-log-level=3", "--vqn-log-path=/v.log",
             "--server-name=box", "--service", "--page-cache-limit=4096", "--jwt-key=secret", "--dump-dir=/d"});
  EXPECT_EQ(options.server.port, 9123);
  // Verbosity 0 maps to trace level 4, and below, archive verbosity 3 maps to level 4.
  EXPECT_EQ(options.server.serverTraceLevel, 4);
  EXPECT_EQ(options.server.consoleTraceLevel, 2);
  EXPECT_EQ(options.server.vqnIoLogLevel, 4);
  EXPECT_EQ(options.server.vqnIoLogPath, "/v.log");
  EXPECT_EQ(options.server.serverName, "box");
  EXPECT_TRUE(options.server.service);
  EXPECT_FALSE(options.server.noPageCacheLimit);
  EXPECT_EQ(options.server.pageCacheLimit, 4096u);
  EXPECT_EQ(options.jwtKey, "secret");
  EXPECT_EQ(options.dumpFolder, u"/d");
}

TEST(CommandLineOptionsTest, HttpsNeedsBothPaths) {
  // A lone path must leave its field empty, not half-configure HTTPS. The warning it causes is
  // checked in the test of ignored options.
  CommandLineOptions options = Parse({"--ssl-private-key-path=/k.pem"});
  EXPECT_TRUE(options.server.sslPrivateKeyPath.empty());
  options = Parse({"--ssl-public-key-path=/c.pem"});
  EXPECT_TRUE(options.server.sslCertificatePath.empty());
  options = Parse({"--ssl-private-key-path=/k.pem", "--ssl-public-key-path=/c.pem"});
  EXPECT_EQ(options.server.sslPrivateKeyPath, "/k.pem");
  EXPECT_EQ(options.server.sslCertificatePath, "/c.pem");
}

TEST(CommandLineOptionsTest, LocalPathImpliesAPageCacheLimit) {
  CommandLineOptions options = Parse({"--local-path=/srv/archives"});
  EXPECT_EQ(options.server.localPath, u"/srv/archives");
  EXPECT_FALSE(options.server.noPageCacheLimit);
  // 64 << 20, the limit implied by local storage.
  EXPECT_EQ(options.server.pageCacheLimit, 67108864u);
  // The explicit limit of 1 replaces the implied one although local-path is set.
  options = Parse({"--local-path=/srv/archives", "--page-cache-limit=1"});
  EXPECT_EQ(options.server.pageCacheLimit, 1u);
}

TEST(CommandLineOptionsTest, UnknownOptionsAndPlainArgumentsAreIgnored) {
  // The port stands between unknown options and plain words, so this shows that skipping them does
  // not stop the parse. The x after --more is a plain argument, not its value.
  const CommandLineOptions options = Parse({"--unknown", "--other=1", "plain", "--port=1234", "--more", "x"});
  EXPECT_EQ(options.server.port, 1234);
}

TEST(CommandLineOptionsTest, ParserErrorsAreStdExceptions) {
  // In turn a value that is not a number, a missing value, and an option given twice.
  EXPECT_THROW(Parse({"--port=abc"}), std::exception);
  EXPECT_THROW(Parse({"--port"}), std::exception);
  EXPECT_THROW(Parse({"--port=1", "--port=2"}), std::exception);
}

TEST(CommandLineOptionsTest, ExecModeReadsOnlyTheExecOptions) {
  // The user name holds a capital O with diaeresis as two UTF-8 bytes, so lower-casing has to work
  // on decoded text and not on bytes. The negative log level would throw in server mode and must
  // not matter here.
  const CommandLineOptions options = Parse({"--exec-handler", "--user-name=J\xC3\x96rg.Smith", "--uri=/tree/contacts/",
                                            "--response-file=/tmp/\xC3\xA9t\xC3\xA9", "--port=9000", "--log-level=-1"});
  EXPECT_TRUE(options.execHandler);
  EXPECT_EQ(options.exec.credentials.userName, u"j\u00F6rg.smith");
  EXPECT_TRUE(options.exec.credentials.password.empty());
  EXPECT_EQ(options.exec.uri, "/tree/contacts/");
  EXPECT_EQ(options.exec.responseFile, u"/tmp/\u00E9t\u00E9");
  EXPECT_EQ(options.server.port, 8081);  // server options are not read
}

TEST_F(ConfigFileTest, CommandLineWinsOverTheFile) {
  // The port is in both sources and the server name only in the file, so one call shows both the
  // precedence and the merge.
  const CommandLineOptions options = Parse({"--port=8000", Config(R"({"port": 9000, "server-name": "nas"})")});
  EXPECT_EQ(options.server.port, 8000);
  EXPECT_EQ(options.server.serverName, "nas");
}

TEST_F(ConfigFileTest, SwitchesFromTheFile) {
  // False has to mean the same as leaving the member out, because switches are tested by presence.
  EXPECT_FALSE(Parse({Config(R"({"exec-handler": false})")}).execHandler);
  EXPECT_TRUE(Parse({Config(R"({"exec-handler": true})")}).execHandler);
  EXPECT_FALSE(Parse({Config(R"({"not-use-recursive-batch-handlers": true})")}).useRecursiveBatchHandlers);
}

TEST_F(ConfigFileTest, CommentsAndNullRootAreAccepted) {
  // Both comment styles are used, a line comment before the root and a block comment inside the
  // object.
  EXPECT_EQ(Parse({Config("// settings\n{\"port\": 7000 /* web */}")}).server.port, 7000);
  // A null root adds nothing, so the default port remains.
  EXPECT_EQ(Parse({Config("null")}).server.port, 8081);
}

TEST_F(ConfigFileTest, UnsupportedValuesNameTheMember) {
  // A fraction, null, an array, an object, one more than the largest 32-bit integer, and 1e3,
  // which the JSON reader treats as a real number although its value is whole.
  const char* values[] = {"80.5", "null", "[1]", "{}", "2147483648", "1e3"};
  for (const char* value : values) {
    std::uint32_t code = 0;
    EXPECT_EQ(ParseError({Config(std::string("{\"port\": ") + value + "}")}, &code),
              "Config json contains unsupported value port")
        << value;
    EXPECT_EQ(code, 2u);
  }
  // Both ends of the 32-bit range are accepted.
  EXPECT_EQ(Parse({Config(R"({"port": 2147483647})")}).server.port, 2147483647);
  EXPECT_EQ(Parse({Config(R"({"port": -2147483648})")}).server.port, -2147483648);
  // One below the range fails differently from one above it: the JSON library's own range error is
  // thrown, not a Common::Error with code 2.
  EXPECT_THROW(Parse({Config(R"({"port": -2147483649})")}), std::exception);
}

TEST_F(ConfigFileTest, ValueOfTheWrongTypeFailsWhenRead) {
  // File values keep their JSON type. The text "8000" is stored as a string and fails when it is
  // read as an int, while --port=8000 on the command line is converted.
  EXPECT_THROW(Parse({Config(R"({"port": "8000"})")}), boost::bad_any_cast);
}

TEST_F(ConfigFileTest, BadFilesNameThePathNotTheContent) {
  std::uint32_t code = 0;
  // Valid JSON with the wrong root type, so it passes the parser and fails the object check.
  std::string text = ParseError({Config(R"(["jwt-key", "s3cret"])")}, &code);
  EXPECT_EQ(text, "Config json must be an object: " + path_);
  EXPECT_EQ(code, 1u);

  text = ParseError({Config(R"({"jwt-key": "s3cret",)")}, &code);
  // rfind with position 0 tests for a prefix. The parser's detail after the path is left open,
  // apart from the secret that must not be in it.
  EXPECT_EQ(text.rfind("Failed to parse config json: " + path_ + ": ", 0), 0u) << text;
  EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
  EXPECT_EQ(code, 1u);
}

TEST_F(ConfigFileTest, ParserMessagesNeverShowTheContent) {
  // Each text breaks the syntax in another way: a missing comma, a bad escape, an unterminated
  // string, a wrong closing bracket and a missing value. The secret sits close to the break, where
  // a parser message would be most likely to quote it.
  const char* broken[] = {
      R"({"jwt-key": "s3cret" "port": 1})",
      R"({"jwt-key": "s3cret\q"})",
      R"({"jwt-key": "s3cret)",
      R"({"port": 1, "jwt-key": "s3cret"]})",
      R"(// s3cret
{"port": })",
  };
  for (const char* text : broken) {
    std::uint32_t code = 0;
    const std::string message = ParseError({Config(text)}, &code);
    EXPECT_EQ(message.rfind("Failed to parse config json: " + path_ + ": ", 0), 0u) << text << "\n" << message;
    EXPECT_EQ(message.find("s3cret"), std::string::npos) << message;
    EXPECT_EQ(code, 1u);
  }
}

TEST_F(ConfigFileTest, OnlyRegularFilesAreRead) {
  // A FIFO would block start-up for ever (its signals are blocked by then).
  const std::string fifo = dir_ / "fifo.json";
  // Nothing ever writes to this FIFO, so a loader that opened it for reading would hang the test
  // instead of failing it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string argument = "--config-path=" + fifo;
  std::uint32_t code = 0;
  EXPECT_EQ(ParseError({argument.c_str()}, &code), "The config json is not a regular file: " + fifo);
  EXPECT_EQ(code, 1u);
  // A directory exists but is not a regular file either, and gets the same message.
  const std::string folder = "--config-path=" + dir_.Path();
  EXPECT_EQ(ParseError({folder.c_str()}, &code), "The config json is not a regular file: " + dir_.Path());

  // A link to a regular file is read as the file.
  const std::string link = dir_ / "link.json";
  // The type check follows links, so the target's type decides and not the link's.
  ASSERT_EQ(::symlink(dir_.Write("real.json", R"({"port": 7000})").c_str(), link.c_str()), 0);
  const std::string linked = "--config-path=" + link;
  EXPECT_EQ(Parse({linked.c_str()}).server.port, 7000);
}

TEST_F(ConfigFileTest, IgnoredOptionsAreNamedWithoutTheirValues) {
  const std::string config = Config(R"({"unknown": "s3cret", "port": 2})");
  // Each case pairs arguments with the exact warning line, and an empty string means no warning.
  // In the third case the s3cret after --more appears only in the count of 2, together with
  // "plain".
  const struct {
    std::vector<const char*> arguments;
    std::string warning;
  } cases[] = {
      {{}, ""},
      {{"--port=1", "--log-level=2"}, ""},
      {{"--unknown", "--other=s3cret", "plain", "--port=1234", "--more", "s3cret"},
       "Ignored options: --unknown, --other, --more, 2 argument(s) that are not options"},
      {{"--ssl-private-key-path=/k"},
       "Ignored options: --ssl-private-key-path without --ssl-public-key-path (HTTPS needs both)"},
      {{"--ssl-public-key-path=/c"},
       "Ignored options: --ssl-public-key-path without --ssl-private-key-path (HTTPS needs both)"},
      {{"--ssl-private-key-path=/k", "--ssl-public-key-path=/c"}, ""},
      {{"--exec-handler", "--ssl-private-key-path=/k"}, ""},  // server options are not read
      {{config.c_str()}, "Ignored options: unknown (config file)"},
  };
  for (const auto& c : cases) {
    // Built by hand because Parse takes an initializer list and the cases hold vectors.
    std::vector<const char*> argv{"tarvenhost"};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    const CommandLineOptions options = ParseCommandLine(static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(DescribeIgnoredOptions(options.ignored), c.warning) << c.arguments.size();
  }
}

TEST_F(ConfigFileTest, MissingFileFails) {
  // The type check lets a missing path through, so the error comes from reading the file.
  EXPECT_THROW(Parse({"--config-path=/nonexistent/dir/config.json"}), Common::Error);
}

TEST_F(ConfigFileTest, FilesDoNotNestAndUnknownMembersAreKept) {
  // If the nested file were loaded, its port would compete with the outer one. The port has to be
  // 2, and the unknown number must not make the parse fail.
  const std::string inner = dir_.Write("inner.json", R"({"port": 1})");
  const CommandLineOptions options = Parse({Config(R"({"config-path": ")" + inner + R"(", "unknown": 5, "port": 2})")});
  EXPECT_EQ(options.server.port, 2);
}

}  // namespace
}  // namespace Http::Server
