/*
 * Runs the HTTPS client against real TLS peers on the loopback interface. The fixture creates a
 * test PKI, points OpenSSL's default trust settings at it through the environment, and starts
 * "openssl s_server" child processes on free ports. A test then builds options, sends a GET, and
 * checks either the response and the connection count or the thrown error, which small helpers
 * reduce to its text, kind and fault code. The environment has to be in place before a client is
 * created, so SetUp does that part.
 */
#include "net/https_client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include "common/utf8.h"
#include "file/temp_dir_test_util.h"
#include "net/tls_test_util.h"

namespace Network {
namespace {

using Testing::ChildProcess;

std::string Text(const Common::Error& error) { return Common::WideToAscii(error.Describe()); }
// A missing field comes back as null, from which a std::string must not be built; the empty text
// makes the comparison fail with a readable message instead.
std::string Kind(const Common::Error& error) {
  const char* kind = error.GetTextField("Kind");
  return kind ? kind : "";
}
int FaultCode(const Common::Error& error) { return static_cast<int>(error.GetNumberField("Code")); }

class HttpsClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body, so no server is started without its
    // certificate files.
    ASSERT_TRUE(Testing::MakeTestPki(dir_.Path()));
    // OpenSSL takes its default trust locations from these two variables. Both are replaced so
    // that the machine's own certificate store does not influence the outcome.
    certFile_ = std::make_unique<Testing::ScopedEnv>("SSL_CERT_FILE", (dir_ / "ca.crt").c_str());
    certDir_ = std::make_unique<Testing::ScopedEnv>("SSL_CERT_DIR", dir_.Path().c_str());
  }

  // An "openssl s_server" that answers every request with its status page.
  int StartServer(const std::string& certificate, std::vector<std::string> extra = {}) {
    const int port = Testing::FreePort();
    std::vector<std::string> argv = {"openssl", "s_server",
                                     "-quiet",  "-www",
                                     "-accept", std::to_string(port),
                                     "-cert",   dir_ / (certificate + ".crt"),
                                     "-key",    dir_ / (certificate + ".key")};
    argv.insert(argv.end(), extra.begin(), extra.end());
    // The fixture owns the process, so it outlives this call; a test that loops collects one
    // server per round, each on its own port.
    servers_.push_back(std::make_unique<ChildProcess>(argv));
    // EXPECT rather than ASSERT, because gtest's fatal assertions can only return from void
    // functions.
    EXPECT_TRUE(Testing::WaitForPort(port));
    return port;
  }

  // Returns the caught error for the caller to examine. If nothing is thrown, the test is marked
  // failed and a default error is returned, so the caller's own checks still run.
  Common::Error SendFails(HttpsClientOptions options) {
    auto client = CreateHttpsClient(std::move(options));
    try {
      client->Send(HttpsRequest{"GET", "/", {}, ""});
    } catch (const Common::Error& error) {
      EXPECT_FALSE(client->IsOpen());
      return error;
    }
    ADD_FAILURE() << "the request succeeded";
    return Common::Error();
  }

  static HttpsClientOptions Options(const std::string& host, int port) {
    HttpsClientOptions options;
    options.host = host;
    options.port = static_cast<std::uint16_t>(port);
    options.connectTimeout = std::chrono::seconds(10);
    options.ioTimeout = std::chrono::seconds(10);
    return options;
  }

  // Members are destroyed in reverse order: the servers go first, then the environment overrides,
  // and last the directory holding the keys and certificates.
  TestTempDir dir_;
  std::unique_ptr<Testing::ScopedEnv> certFile_;
  std::unique_ptr<Testing::ScopedEnv> certDir_;
  std::vector<std::unique_ptr<ChildProcess>> servers_;
};

TEST_F(HttpsClientTest, TrustedServerAnswersByNameAndByAddress) {
  const int port = StartServer("server");
  for (const char* host : {"localhost", "127.0.0.1"}) {
    auto client = CreateHttpsClient(Options(host, port));
    HttpsResponse response = client->Send(HttpsRequest{"GET", "/", {}, ""});
    EXPECT_EQ(response.status, 200) << host;
    EXPECT_NE(response.body.find("s_server"), std::string::npos) << host;
    // Each host gets a new client, so the count is 1 in both rounds.
    EXPECT_EQ(client->ConnectionCount(), 1u);
    // The status page is an HTTP/1.0 answer without keep-alive.
    EXPECT_FALSE(client->IsOpen());
  }
}

// The status page of s_server says whether the session was resumed.
TEST_F(HttpsClientTest, ReconnectionOffersTheSavedSession) {
  const int port = StartServer("server");
  auto client = CreateHttpsClient(Options("localhost", port));
  const HttpsResponse first = client->Send(HttpsRequest{"GET", "/", {}, ""});
  // The first answer left the connection closed, so this call has to connect again, which gives
  // the count of 2 and a chance to resume.
  const HttpsResponse second = client->Send(HttpsRequest{"GET", "/", {}, ""});
  EXPECT_EQ(client->ConnectionCount(), 2u);
  EXPECT_NE(first.body.find("New, "), std::string::npos);
  EXPECT_NE(second.body.find("Reused, "), std::string::npos) << second.body;
}

TEST_F(HttpsClientTest, UntrustedOrMisnamedCertificateIsRefused) {
  // Two certificates crossed with two ways of naming the host; all four pairs must end in the same
  // handshake error.
  struct Case {
    const char* certificate;
    const char* host;
  } cases[] = {{"untrusted", "localhost"}, {"untrusted", "127.0.0.1"}, {"wrong", "localhost"}, {"wrong", "127.0.0.1"}};
  for (const Case& c : cases) {
    const int port = StartServer(c.certificate);
    Common::Error error = SendFails(Options(c.host, port));
    EXPECT_EQ(error.GetCode(), kErrorHttpsTransport) << c.certificate << " " << c.host;
    EXPECT_EQ(Text(error), kTextHandshakeFailed);
    EXPECT_EQ(Kind(error), "tls");
    EXPECT_EQ(FaultCode(error), kFaultSystemError);
    EXPECT_TRUE(error.GetReason().IsFailure());
  }
}

TEST_F(HttpsClientTest, OldProtocolVersionsAreRefused) {
  for (const char* version : {"-tls1", "-tls1_1"}) {
    // OpenSSL 3 does not offer TLS 1.0 and 1.1 at its default security level. Level 0 lets the
    // server speak them, so that the refusal comes from the client.
    const int port = StartServer("server", {version, "-cipher", "DEFAULT:@SECLEVEL=0"});
    Common::Error error = SendFails(Options("localhost", port));
    EXPECT_EQ(Text(error), kTextHandshakeFailed) << version;
    EXPECT_EQ(Kind(error), "tls") << version;
  }
}

TEST_F(HttpsClientTest, AnswerLargerThanTheCapFails) {
  const int port = StartServer("server");
  HttpsClientOptions options = Options("localhost", port);
  // The status page is longer than 100 bytes, so a server that otherwise answers normally runs
  // into the cap.
  options.maxAnswerBytes = 100;
  Common::Error error = SendFails(options);
  EXPECT_EQ(Text(error), kTextReadLimit);
  EXPECT_EQ(Kind(error), "limit");
}

TEST_F(HttpsClientTest, ConnectFailureAndTimeOutCarryTheirKinds) {
  // Nothing listens on the port just found free, so loopback refuses the connection at once.
  Common::Error refused = SendFails(Options("127.0.0.1", Testing::FreePort()));
  EXPECT_EQ(Kind(refused), "connect");
  EXPECT_EQ(FaultCode(refused), kFaultSystemError);

  // A listener that never answers: the TCP connection opens, the handshake hangs.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zero initialisation leaves the port at 0, which lets the kernel pick one at bind; getsockname
  // below reads it back.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  // The kernel completes TCP connections from the backlog without accept being called, so the
  // client gets as far as sending its handshake, which stays unread.
  ASSERT_EQ(::listen(fd, 4), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  HttpsClientOptions options = Options("127.0.0.1", ntohs(address.sin_port));
  options.connectTimeout = std::chrono::milliseconds(300);
  Common::Error silent = SendFails(options);
  ::close(fd);
  EXPECT_EQ(Kind(silent), "timeout");
  EXPECT_EQ(FaultCode(silent), kFaultSystemError);
}

TEST_F(HttpsClientTest, UnknownMethodIsRefusedBeforeConnecting) {
  // No server is needed here: the count of 0 below shows that the method was rejected before any
  // connection was made.
  auto client = CreateHttpsClient(Options("127.0.0.1", 9));
  try {
    client->Send(HttpsRequest{"BREW", "/", {}, ""});
    FAIL() << "no error";
  } catch (const Common::Error& error) {
    EXPECT_EQ(Kind(error), "http");
  }
  EXPECT_EQ(client->ConnectionCount(), 0u);
}

}  // namespace
}  // namespace Network
