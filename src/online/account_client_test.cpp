// The account client against the fake account service.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>

#include "common/error_test_util.h"
#include "common/utf8.h"
#include "concurrency/trace_capture_test_util.h"
#include "online/account_errors.h"
#include "online/account_fake_test_util.h"
#include "online/account_server.h"
#include "online/http_connection.h"
#include "online/redirect_document_test_util.h"
#include "online/tevlar_access_data.h"
#include "online/user_account.h"

namespace Backup::Online {
namespace {

using OnlineTesting::FakeAccountServer;
using OnlineTesting::TestRegistry;

// Returns the digest as lower-case hexadecimal, 32 characters for MD5. The tests use it to work
// out the password digest and the signature independently of the client.
std::string Md5(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_md5(), nullptr);
  std::string hex;
  // Two digits and the terminator that snprintf writes.
  char byte[3];
  for (unsigned i = 0; i < size; ++i) {
    std::snprintf(byte, sizeof byte, "%02x", digest[i]);
    hex += byte;
  }
  return hex;
}

using Common::Testing::ErrorText;

// The codes of the chain, head first.
std::vector<std::uint32_t> Codes(Common::Error error) {
  std::vector<std::uint32_t> codes;
  // Ends at the first error without a record, so a success gives an empty list. The parameter is a
  // copy, which lets the loop step down the chain without touching the caller's error.
  for (; error.GetRecord(); error = error.GetReason()) codes.push_back(error.GetCode());
  return codes;
}

Credentials Login(Common::UString login = u"u@x.io", Common::UString password = u"pw") {
  Credentials credentials;
  credentials.Login = std::move(login);
  credentials.Password = std::move(password);
  return credentials;
}

// Counts the connections of the registered factory of a kind.
class CountingFactory : public HttpConnectionFactory {
 public:
  // The clock is borrowed and must outlive each Create call; the inner factory is shared.
  CountingFactory(std::shared_ptr<HttpConnectionFactory> inner, const std::atomic<std::int64_t>* clock)
      : inner_(std::move(inner)), clock_(clock) {}
  std::unique_ptr<HttpConnection> Create() override {
    // Recorded before the inner factory is asked, so an attempt counts even when no connection
    // comes of it.
    starts.push_back(clock_->load());
    return inner_->Create();
  }
  std::vector<std::int64_t> starts;  // the clock at each attempt

 private:
  std::shared_ptr<HttpConnectionFactory> inner_;
  const std::atomic<std::int64_t>* clock_;
};

// Tests share the HTTPS fake and its certificates, so separation rests on SetUp, which clears the
// fake, and TearDown, which takes away the test clock. A test using the shared fake calls
// Configure before it creates an account.
class AccountClientTest : public ::testing::Test {
 protected:
  // One test authority for the suite: the fakes copy it instead of making their own.
  static const std::string& Pki() {
    // Made once, on first use. The folder object is never deleted, so its path stays valid for the
    // static fake until the process ends.
    static TestTempDir* folder = [] {
      auto* dir = new TestTempDir;
      EXPECT_TRUE(Network::Testing::MakeTestPki(dir->Path()));
      return dir;
    }();
    return folder->Path();
  }
  // The HTTPS fake shared by the suite, cleared before every test.
  static FakeAccountServer& Shared() {
    static FakeAccountServer fake({}, Pki());
    return fake;
  }
  // Tests compare absolute request counts, so requests left from an earlier test would break them.
  void SetUp() override { Shared().Clear(); }

  // The hooks set by UseTestClock capture this fixture, so they must be gone before it is
  // destroyed.
  void TearDown() override { SetRetryClockForTesting({}); }

  // A clock that moves only when the retries sleep.
  std::atomic<std::int64_t> now_{1000000};
  void UseTestClock() {
    // Sleeping returns at once and adds its milliseconds to now_. A retry window of a minute
    // therefore passes without real waiting, and the start times are exact.
    SetRetryClockForTesting({[this] { return now_.load(); }, [this](unsigned ms) { now_ += ms; }});
  }

  // A null `key` configures the service without a signing key.
  bool Configure(const std::string& uri, const char* key = OnlineTesting::kTestSigningKey) {
    return OnlineTesting::ConfigureAccountService(registry_, uri, key);
  }
  std::string FakeUri(const FakeAccountServer& fake, const std::string& scheme = "https",
                      const std::string& host = "localhost") {
    return scheme + "://" + host + ":" + std::to_string(fake.Port()) + "/online-backup/3.0/";
  }
  // The server object ends with this function, so the tests rely on the account working without
  // it. `kind` selects the registered connection factory.
  static std::unique_ptr<UserAccount> Account(const Credentials& credentials = Login(), int kind = 1) {
    std::unique_ptr<AccountServer> server = CreateAccountServer(GetInstance(kind), CreateRequestHandler(nullptr));
    std::unique_ptr<UserAccount> account;
    EXPECT_TRUE(server->CreateUserAccount(credentials, account).IsSuccess());
    return account;
  }

  TestRegistry registry_;
};

TEST_F(AccountClientTest, RedirectRequestIsPostedSignedAndAnswered) {
  FakeAccountServer& fake = Shared();
  ASSERT_TRUE(fake.Ready());
  ASSERT_TRUE(Configure(FakeUri(fake)));

  Common::UString host;
  Common::UString cipher;
  int port = 0;
  // No answer was set, so the values expected below are the fake's defaults. The -1 appears again
  // as the last field of the signed text.
  ASSERT_TRUE(Account()->GetRedirect(-1, host, port, cipher).IsSuccess());
  EXPECT_EQ(host, u"127.0.0.1");
  EXPECT_EQ(port, 7771);
  EXPECT_EQ(cipher, u"QUJD");

  const std::vector<Json::Value> requests = fake.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["method"].asString(), "POST");
  EXPECT_EQ(requests[0]["path"].asString(), "/online-backup/3.0/");
  EXPECT_EQ(requests[0]["content_type"].asString(), "text/xml");
  EXPECT_EQ(requests[0]["user_agent"].asString(), "Veltora Backup/1 (en_US;)");
  // The request carries this digest in place of the password itself.
  const std::string digest = Md5("pw");
  // The signature is the MD5 of the key and the request's fields joined with "#". Their order
  // matters: moving a field or changing a separator gives another signature.
  const std::string sign =
      Md5(std::string(OnlineTesting::kTestSigningKey) + "#GetRedirect#u@x.io#1#FNW11 Agent#u@x.io#" + digest + "#-1");
  // Comparing the whole body also fixes the order of elements and the line breaks, not just the
  // values.
  EXPECT_EQ(requests[0]["body"].asString(), OnlineTesting::PasswordRedirectDocument(sign, digest));
}

TEST_F(AccountClientTest, RefusedCredentialsBecomeInvalidAccountCredentials) {
  FakeAccountServer& fake = Shared();
  ASSERT_TRUE(fake.Ready());
  ASSERT_TRUE(Configure(FakeUri(fake)));
  struct Case {
    const char* status;
    std::vector<std::uint32_t> codes;
  };
  // The chains are head first. A wrong password and an absent account get the extra head
  // 0x2A0000B; a disabled brand account does not and starts at 0x12700A7.
  const Case cases[] = {
      {"BadCredentials", {0x2A0000B, 0x12700A7, 0x40014, 0x1270003}},
      {"AccountAbsent", {0x2A0000B, 0x12700A7, 0x40014, 0x1270005}},
      {"BrandAccountDisabled", {0x12700A7, 0x40014, 0x1270004}},
  };
  std::size_t sent = 0;
  for (const Case& c : cases) {
    fake.AnswerAll(c.status);
    // Starts out non-null so that the check below proves a failure resets it.
    auto out = std::make_unique<TevlarAccessData>();
    const Common::Error error = GetTevlarAccessData(Login(), u"local", 1, out);
    EXPECT_EQ(Codes(error), c.codes) << c.status;
    EXPECT_EQ(out, nullptr) << c.status;
    // The fake keeps its list across the cases, so the total must grow by exactly one each time:
    // 1, 2, 3.
    EXPECT_EQ(fake.Requests().size(), ++sent) << c.status;  // the check only, never repeated
  }
  // The service's own wording must not reach the user; the fixed text is expected further down.
  fake.AnswerAll("BadCredentials", "Wrong password, says the service");
  std::unique_ptr<TevlarAccessData> out;
  const Common::Error refused = GetTevlarAccessData(Login(), u"local", 2, out);
  EXPECT_EQ(ErrorText(refused), "Invalid account credentials.");
  EXPECT_EQ(ErrorText(refused.Find(0x1270003)), "The user name or password is incorrect.");
  // The business check asks for subaccount 0.
  EXPECT_NE(fake.Requests().back()["body"].asString().find("<Subaccount>0</Subaccount>"), std::string::npos);
}

TEST_F(AccountClientTest, WrongKindsAndMissingFactoriesSendNothing) {
  FakeAccountServer& fake = Shared();
  ASSERT_TRUE(fake.Ready());
  ASSERT_TRUE(Configure(FakeUri(fake)));
  // The values on either side of the valid kinds 1 and 2.
  for (std::uint32_t kind : {0u, 3u}) {
    auto out = std::make_unique<TevlarAccessData>();
    const Common::Error error = GetTevlarAccessData(Login(), u"", kind, out);
    EXPECT_EQ(error.GetCode(), 0x2A00003u);
    EXPECT_EQ(ErrorText(error), "Wrong account type.");
    EXPECT_EQ(out, nullptr);
  }
  try {
    // GetInstance reports by throwing, unlike GetTevlarAccessData, which returns its error.
    // Without the explicit failure, a call that did not throw would pass unnoticed.
    static_cast<void>(GetInstance(3));
    ADD_FAILURE() << "no error";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetCode(), 0x12700B0u);
    EXPECT_EQ(ErrorText(error), "Internal error: The HTTP connection factory is not initialized.");
  }
  EXPECT_NE(GetInstance(1), nullptr);

  std::unique_ptr<TevlarAccessData> out;
  // An empty login is refused before any request and carries the access-denied code 0x40014.
  const Common::Error empty = GetTevlarAccessData(Login(u""), u"", 1, out);
  EXPECT_EQ(empty.GetCode(), 0x40014u);
  // Covers all the calls above, since nothing clears the fake in between.
  EXPECT_TRUE(fake.Requests().empty());
}

TEST_F(AccountClientTest, UnreachableServiceIsAttemptedAgainUntilTheWindowCloses) {
  // Nothing is expected to listen on a free port, so each connection attempt fails.
  ASSERT_TRUE(Configure("https://127.0.0.1:" + std::to_string(Network::Testing::FreePort()) + "/"));
  // Must come after Configure, because it wraps the factory that is registered at this moment.
  auto counting = std::make_shared<CountingFactory>(GetInstance(1), &now_);
  SetInstance(counting, 1);
  UseTestClock();
  Common::UString host;
  Common::UString cipher;
  int port = 0;
  const Common::Error error = Account()->GetRedirect(-1, host, port, cipher);
  // From the head down: the failed operation, the failed connection, and the transport error that
  // caused it.
  EXPECT_EQ(error.GetCode(), 0x12700A7u);
  EXPECT_EQ(error.GetReason().GetCode(), 0x12700AEu);
  EXPECT_EQ(ErrorText(error.GetReason()), "Failed to establish connection with Veltora Cloud Storage.");
  EXPECT_EQ(error.GetReason().GetReason().GetCode(), 0x1270002u);
  // Every 5 s, the last attempt starting 55 s after the first.
  std::vector<std::int64_t> expected;
  // Twelve starts, from 1000000 to 1055000 ms. Another one would fall at 1060000, a full 60 s
  // after the first, and must not happen.
  for (std::int64_t at = 1000000; at <= 1055000; at += 5000) expected.push_back(at);
  EXPECT_EQ(counting->starts, expected);
  // The output stays untouched when the operation fails.
  EXPECT_TRUE(host.empty());
}

TEST_F(AccountClientTest, StatusAndParseErrorsAreNotRepeated) {
  FakeAccountServer& fake = Shared();
  ASSERT_TRUE(fake.Ready());
  ASSERT_TRUE(Configure(FakeUri(fake)));
  // If an error were repeated by mistake, the test would fail quickly on the request count and not
  // wait through the retries.
  UseTestClock();
  Json::Value answers;
  answers["GetRedirect"]["status"] = "InternalError";
  // The element is never closed, so the answer is malformed XML and not a refused status.
  answers["GetMachineToken"]["raw"] = "<Answer>";
  fake.SetAnswers(answers);
  Common::UString host;
  Common::UString cipher;
  Common::UString token;
  int port = 0;
  auto account = Account();
  // Neither chain contains 0x12700AE, the connection failure seen when attempts are repeated.
  EXPECT_EQ(Codes(account->GetRedirect(-1, host, port, cipher)),
            (std::vector<std::uint32_t>{0x12700A7, 0x12700B9, 0x12700BD}));
  EXPECT_EQ(Codes(account->GetAccessToken(5, token)), (std::vector<std::uint32_t>{0x12700FA, 0x12700AC, 0x980329}));
  // Two operations, one request each.
  EXPECT_EQ(fake.Requests().size(), 2u);
}

TEST_F(AccountClientTest, OperationsSendTheirParameters) {
  FakeAccountServer& fake = Shared();
  ASSERT_TRUE(fake.Ready());
  ASSERT_TRUE(Configure(FakeUri(fake)));
  auto account = Account();
  // 5 GiB is sent in units of 1,048,576 bytes: 5368709120 / 1048576 = 5120.
  ASSERT_TRUE(account->SetStorageSize(3, 5ull << 30).IsSuccess());
  // One byte short of a full unit; the division rounds down, so 0 is sent.
  ASSERT_TRUE(account->SetStorageSize(3, 1048575).IsSuccess());
  Common::UString token;
  ASSERT_TRUE(account->GetAccessToken(3, token).IsSuccess());
  EXPECT_EQ(token, u"machine-token");
  const std::vector<Json::Value> requests = fake.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0]["action"].asString(), "UpdateStorageSize");
  // The text searched for runs into the next element, which also fixes their order.
  EXPECT_NE(requests[0]["body"].asString().find("<CurrentStorageSize>5120</CurrentStorageSize>\n<EmailAddress>"),
            std::string::npos);
  EXPECT_NE(requests[1]["body"].asString().find("<CurrentStorageSize>0</CurrentStorageSize>"), std::string::npos);
  EXPECT_EQ(requests[2]["action"].asString(), "GetMachineToken");
  EXPECT_NE(requests[2]["body"].asString().find("<Subaccount>3</Subaccount>"), std::string::npos);
}

TEST_F(AccountClientTest, SubaccountOperations) {
  FakeAccountServer& fake = Shared();
  ASSERT_TRUE(fake.Ready());
  ASSERT_TRUE(Configure(FakeUri(fake)));
  // The "%" is a placeholder for the id, filled in by withId. "Blocked" is left out, as it is
  // optional.
  const std::string entry =
      "<S><id>%</id><CurrentStorageSize>1</CurrentStorageSize><Description>d</Description><Name>n</Name>"
      "<Expire>0</Expire><LastModifiedTime>0</LastModifiedTime></S>";
  auto withId = [&](const char* id) {
    std::string text = entry;
    // Works on a copy, so the placeholder is still in `entry` for the next id.
    text.replace(text.find('%'), 1, id);
    return text;
  };
  Json::Value answers;
  answers["GetSubaccountsList"]["data"] = "<Subaccounts>" + withId("11") + withId("12") + "</Subaccounts>";
  answers["UpdateSubaccounts"]["data"] = "<Subaccounts></Subaccounts>";
  fake.SetAnswers(answers);
  auto account = Account();

  // Starts with two default entries to show that the results are appended and the existing ones
  // kept: 2 + 2 = 4.
  std::vector<SubaccountInfo> all(2);
  ASSERT_TRUE(account->GetAllSubaccounts(all).IsSuccess());
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[2].Id, 11u);
  EXPECT_EQ(all[3].Id, 12u);

  SubaccountInfo active;
  ASSERT_TRUE(account->GetActiveSubaccount(u"machine-1", active).IsSuccess());
  // The list holds 11 and 12, and the first entry is taken as the active one.
  EXPECT_EQ(active.Id, 11u);
  EXPECT_NE(fake.Requests().back()["body"].asString().find("<MachineId>machine-1</MachineId>"), std::string::npos);

  // An update answer without entries is refused, not read past its end.
  const Common::Error update = account->SetDesc(11, {u"name", u"a&b"});
  EXPECT_EQ(Codes(update), (std::vector<std::uint32_t>{0x12700AA, 0x12700AC, 0x980329}));
  // The "&" of the description must arrive escaped, and the children go out as Description, id,
  // Name.
  EXPECT_NE(fake.Requests().back()["body"].asString().find(
                "<Subaccounts><Subaccount><Description>a&amp;b</Description>\n<id>11</id>\n<Name>name</Name>\n"
                "</Subaccount>\n</Subaccounts>"),
            std::string::npos);

  // Now the cases are swapped: the list is empty and the update has one refused entry.
  answers["GetSubaccountsList"]["data"] = "<Subaccounts></Subaccounts>";
  answers["UpdateSubaccounts"]["data"] =
      "<Subaccounts><S><id>11</id><Status>BadSubaccount</Status><Description>x</Description></S></Subaccounts>";
  fake.SetAnswers(answers);
  const Common::Error missing = account->GetActiveSubaccount(u"machine-1", active);
  // An empty list is readable, so there is no parse error 0x12700AC here; the lookup itself fails
  // and names the machine.
  EXPECT_EQ(Codes(missing), (std::vector<std::uint32_t>{0x127000A, 0x12700C3}));
  EXPECT_EQ(ErrorText(missing.GetReason()), "The subscription assigned to the machine with ID 'machine-1' is not found.");
  // The root status is "OK", so 0x12700B6 can only come from the entry: its status decides the
  // result of the update.
  EXPECT_EQ(Codes(account->SetDesc(11, {u"n", u"d"})), (std::vector<std::uint32_t>{0x12700AA, 0x12700B6, 0x12700BD}));
  EXPECT_TRUE(account->CheckAccount().IsSuccess());
}

TEST_F(AccountClientTest, WithoutSigningKeyNothingIsSent) {
  FakeAccountServer& fake = Shared();
  ASSERT_TRUE(fake.Ready());
  // The null key is the only difference from a working setup.
  ASSERT_TRUE(Configure(FakeUri(fake), nullptr));
  Common::UString host;
  Common::UString cipher;
  int port = 0;
  const Common::Error error = Account()->GetRedirect(-1, host, port, cipher);
  // The missing key shows up as 0x12700D0 directly below the operation's error, with no connection
  // error between them.
  EXPECT_EQ(Codes(error), (std::vector<std::uint32_t>{0x12700A7, 0x12700D0}));
  EXPECT_TRUE(fake.Requests().empty());
}

TEST_F(AccountClientTest, TracesHideSecrets) {
  FakeAccountServer& fake = Shared();
  ASSERT_TRUE(fake.Ready());
  ASSERT_TRUE(Configure(FakeUri(fake)));
  Json::Value answers;
  // "&amp;" is an escaped "&" inside XML, so the URL has three parameters. The cipher stands in
  // the middle to show that masking stops at the next one.
  answers["GetRedirect"]["data"] = "<Url>https://127.0.0.1:7771/r?a=1&amp;cipher=SECRETCIPHER&amp;b=2</Url>";
  answers["GetMachineToken"]["data"] = "<Token>SECRETTOKEN</Token>";
  fake.SetAnswers(answers);
  Network::Testing::ScopedEnv level("RPC_TRACE_LEVEL", "info");
  // Has to exist before the calls whose traces it collects.
  AppBackup::Testing::TraceCapture capture;
  Common::UString host;
  Common::UString cipher;
  Common::UString token;
  int port = 0;
  auto account = Account(Login(u"u@x.io", u"typed password"));
  ASSERT_TRUE(account->GetRedirect(-1, host, port, cipher).IsSuccess());
  EXPECT_EQ(cipher, u"SECRETCIPHER");
  ASSERT_TRUE(account->GetAccessToken(1, token).IsSuccess());

  std::string all;
  int requests = 0;
  int responses = 0;
  for (const auto& traced : capture.Texts()) {
    const std::string text = Common::ConvertToUtf8(traced.text);
    // Both prefixes begin with "Re", so the third letter tells them apart below: "q" for a
    // request, "s" for a response.
    if (text.rfind("Request: ", 0) == 0 || text.rfind("Response: ", 0) == 0) {
      EXPECT_EQ(traced.level, 2) << text;
      (text[2] == 'q' ? requests : responses) += 1;
    }
    all += text + "\n";
  }
  EXPECT_EQ(requests, 2);
  EXPECT_EQ(responses, 2);
  EXPECT_NE(all.find("Request: https://localhost:"), std::string::npos) << all;
  // The mask is as long as the value it hides: 32 stars for the digest here, 12 for SECRETCIPHER
  // below.
  EXPECT_NE(all.find("<Password>********************************</Password>"), std::string::npos) << all;
  EXPECT_NE(all.find("cipher=************&amp;b=2"), std::string::npos) << all;
  // The digest is searched for because it is what the request carries in its password field.
  for (const std::string& secret : {Md5("typed password"), std::string("SECRETCIPHER"), std::string("SECRETTOKEN"),
                                    std::string(OnlineTesting::kTestSigningKey)}) {
    EXPECT_EQ(all.find(secret), std::string::npos) << secret;
  }
}

TEST_F(AccountClientTest, PlainHttpOnlyOnLoopbackOrWhenAllowed) {
  struct Case {
    const char16_t* uri;
    bool allow;
    bool plain;
  };
  const Case cases[] = {
      {u"http://127.0.0.1:80/", false, true}, {u"http://127.9.0.1/", false, true}, {u"http://localhost/", false, true},
      {u"http://example.com/", false, false}, {u"http://10.0.0.1/", false, false}, {u"http://example.com/", true, true},
      {u"https://127.0.0.1/", true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UsesPlainHttp(Common::UriParts(c.uri), c.allow), c.plain) << Common::ConvertToUtf8(c.uri);
  }

  // Needs a fake of its own, because the shared one speaks HTTPS.
  FakeAccountServer fake({"--plain"}, Pki());
  ASSERT_TRUE(fake.Ready());
  ASSERT_TRUE(Configure(FakeUri(fake, "http", "127.0.0.1")));
  Common::UString host;
  Common::UString cipher;
  int port = 0;
  EXPECT_TRUE(Account()->GetRedirect(-1, host, port, cipher).IsSuccess());
  EXPECT_EQ(fake.Requests().size(), 1u);
}

TEST_F(AccountClientTest, HttpFailuresAndOversizedAnswersAreTransportFailures) {
  FakeAccountServer& fake = Shared();
  ASSERT_TRUE(fake.Ready());
  ASSERT_TRUE(Configure(FakeUri(fake)));
  // Transport failures are attempted again until the window closes, which would take real time
  // without this clock.
  UseTestClock();
  Json::Value answers;
  answers["GetRedirect"]["raw"] = "<x/>";
  // The body is well-formed XML, so the failure has to come from the HTTP status and not from
  // parsing.
  answers["GetRedirect"]["http_status"] = 500;
  // One byte above the limit, the smallest size that must be refused.
  answers["GetMachineToken"]["raw"] = std::string(kMaxAnswerBytes + 1, 'x');
  fake.SetAnswers(answers);
  Common::UString host;
  Common::UString cipher;
  Common::UString token;
  int port = 0;
  auto account = Account();
  const Common::Error status = account->GetRedirect(-1, host, port, cipher);
  EXPECT_EQ(Codes(status), (std::vector<std::uint32_t>{0x12700A7, 0x12700AE, 0x1270002}));
  // The field is unsigned, so the negative code is compared in its wrapped form: 2^64 - 32300 =
  // 18446744073709519316.
  EXPECT_EQ(status.GetReason().GetReason().GetNumberField("Code"), static_cast<std::uint64_t>(-32300));
  const Common::Error large = account->GetAccessToken(1, token);
  EXPECT_EQ(large.GetCode(), 0x12700FAu);
  // Find gives a failure when the code is somewhere in the chain, so the check does not depend on
  // its depth.
  EXPECT_TRUE(large.Find(0x12700AE).IsFailure());
  EXPECT_EQ(ErrorText(large.Find(0x1270002)), "Read more than limit!");
}

}  // namespace
}  // namespace Backup::Online
