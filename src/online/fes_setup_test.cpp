#include "online/fes_setup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "common/utf8.h"
#include "concurrency/trace_capture_test_util.h"
#include "config/registry_helpers.h"
#include "config/registry_hives.h"
#include "file/posix_dir.h"
#include "online/reg_server_connection.h"
#include "online/registration_fake_test_util.h"

namespace Tevlar {
namespace {

using OnlineTesting::FakeRegistrationServer;
namespace fs = std::filesystem;

constexpr char kCipher[] = "QWNjb3VudCBjaXBoZXIgdGV4dA==";
constexpr char16_t kPassword[] = u"hunter2-password";

class FakeAccount : public AccountParameters {
 public:
  FakeAccount(int port, Common::UString login = u"user@example.com", Common::UString password = kPassword,
              Common::UString kind = u"Consumer")
      : port_(port), login_(std::move(login)), password_(std::move(password)), kind_(std::move(kind)) {}
  void GetRegistrationServer(Common::UString& host, int& port, std::string& cipher) override {
    host = u"localhost";
    port = port_;
    cipher = kCipher;
  }
  Common::UString GetLogin() override { return login_; }
  Common::UString GetPassword() override { return password_; }
  Common::UString GetAccountKind() override { return kind_; }

 private:
  int port_;
  Common::UString login_;
  Common::UString password_;
  Common::UString kind_;
};

class FesSetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegServer::ClearPoolForTesting();
    fs::create_directories(dir_ / "registry");
    Common::Registry::SetRegistryFolders(
        {Common::AsciiToWide(dir_ / "registry"), Common::AsciiToWide(dir_ / "registry/user")});
  }
  void TearDown() override { RegServer::ClearPoolForTesting(); }

  std::unique_ptr<FesSetup> MakeSetup(int port, const Common::UString& profile = u"") {
    return CreateFesSetup(std::make_unique<FakeAccount>(port), std::make_unique<posix_dir>(dir_ / "data/Consumer"),
                          profile);
  }

  static Common::UString CachePath(const Common::UString& profile = u"Default") {
    FakeAccount account(0);
    return GetFesCacheKeyPath(account, profile);
  }
  static Common::Error ReadCache(Common::UString& value, const Common::UString& profile = u"Default") {
    return Common::RegistryReadValue(Common::HKEY_LOCAL_MACHINE, CachePath(profile).c_str(), u"FesUri", value);
  }
  static void WriteCache(const Common::UString& value) {
    ASSERT_TRUE(
        Common::RegistrySetValue(Common::HKEY_LOCAL_MACHINE, CachePath().c_str(), u"FesUri", value).IsSuccess());
  }
  std::vector<std::string> FilesIn(const std::string& folder) const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_ / folder)) names.push_back(entry.path().filename().string());
    return names;
  }
  std::string CertificateFile() const {
    return dir_ /
           ("data/Consumer/Default/" + Common::WideToAscii(MakeAccountHash(u"Consumer", u"user@example.com")) + ".crt");
  }

  TestTempDir dir_;
  Network::Testing::ScopedEnv https_{"https_proxy", nullptr};
  Network::Testing::ScopedEnv http_{"http_proxy", nullptr};
};

TEST_F(FesSetupTest, DiscoveredAddressIsCachedAndReusedByTheNextSetup) {
  FakeRegistrationServer fake;
  ASSERT_TRUE(fake.Ready());
  auto setup = MakeSetup(fake.Port());
  EXPECT_EQ(setup->GetFesHost(), "127.0.0.1");
  EXPECT_EQ(setup->GetFesPort(), 7770);
  Common::UString cached;
  ASSERT_TRUE(ReadCache(cached).IsSuccess());
  EXPECT_EQ(cached, u"127.0.0.1:7770");
  EXPECT_EQ(fake.Count("call"), 1u);
  EXPECT_NE(fake.Events("call")[0]["body"].asString().find(std::string("<base64>") + kCipher + "</base64>"),
            std::string::npos);

  auto again = MakeSetup(fake.Port());
  EXPECT_EQ(again->GetFesPort(), 7770);
  EXPECT_EQ(again->GetFesHost(), "127.0.0.1");
  EXPECT_EQ(fake.Count("call"), 1u);
}

TEST_F(FesSetupTest, CachedAddressNeedsNoNetwork) {
  WriteCache(u"fes.example.com:7770");
  auto setup = MakeSetup(1);  // nothing listens there
  EXPECT_EQ(setup->GetFesHost(), "fes.example.com");
  EXPECT_EQ(setup->GetFesPort(), 7770);
}

TEST_F(FesSetupTest, EmptyOrUnparsableCacheIsAMissAndIsReplaced) {
  FakeRegistrationServer fake;
  ASSERT_TRUE(fake.Ready());
  int calls = 0;
  for (const char16_t* bad : {u"", u":7770", u"[::1", u"host:12ab", u"host:99999"}) {
    WriteCache(bad);
    EXPECT_EQ(MakeSetup(fake.Port())->GetFesHost(), "127.0.0.1");
    EXPECT_EQ(fake.Count("call"), static_cast<std::size_t>(++calls));
    Common::UString cached;
    ASSERT_TRUE(ReadCache(cached).IsSuccess());
    EXPECT_EQ(cached, u"127.0.0.1:7770");
  }
}

TEST_F(FesSetupTest, UnusableDiscoveredAddressIsNeverStored) {
  FakeRegistrationServer fake({"--address", ""});
  ASSERT_TRUE(fake.Ready());
  try {
    MakeSetup(fake.Port())->GetFesHost();
    FAIL() << "no error";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetCode(), kErrorFesDiscovery);
  }
  Common::UString cached;
  EXPECT_TRUE(ReadCache(cached).IsFailure());
}

TEST_F(FesSetupTest, FailedDiscoveryKeepsTheChainAndNoSecret) {
  FakeRegistrationServer fake({"--fault", "80"});
  ASSERT_TRUE(fake.Ready());
  AppBackup::Testing::TraceCapture capture;
  Common::Error error;
  try {
    MakeSetup(fake.Port())->GetFesHost();
  } catch (const Common::Error& e) {
    error = e;
  }
  ASSERT_EQ(error.GetCode(), kErrorFesDiscovery);
  EXPECT_EQ(Common::ConvertToUtf8(error.Describe()),
            "Failed to discover the front-end server that serves your account.");
  EXPECT_EQ(error.GetReason().GetCode(), kErrorCertificationServerUnavailable);
  EXPECT_EQ(error.GetReason().GetReason().GetCode(), kErrorRegistrationCall);
  EXPECT_EQ(fake.Count("call"), 10u);
  Common::UString cached;
  EXPECT_TRUE(ReadCache(cached).IsFailure());

  std::string texts;
  for (Common::Error link = error; link.IsFailure(); link = link.GetReason())
    texts += Common::ConvertToUtf8(link.Describe());
  for (const auto& traced : capture.Texts()) texts += Common::ConvertToUtf8(traced.text);
  for (const auto& traced : capture.Errors()) texts += Common::ConvertToUtf8(traced.error.Describe());
  EXPECT_EQ(texts.find(kCipher), std::string::npos);
  EXPECT_EQ(texts.find("hunter2"), std::string::npos);
  ASSERT_FALSE(capture.Errors().empty());
  EXPECT_EQ(capture.Errors().back().level, 3);
}

TEST_F(FesSetupTest, AccountHashUsesKindAndLoginOnly) {
  const Common::UString hash = MakeAccountHash(u"Consumer", u"user@example.com");
  EXPECT_EQ(hash.size(), 64u);
  EXPECT_EQ(hash.find_first_not_of(u"0123456789ABCDEF"), Common::UString::npos);
  EXPECT_NE(hash, MakeAccountHash(u"Business", u"user@example.com"));
  EXPECT_NE(hash, MakeAccountHash(u"Consumer", u"user@example.co"));
  // Logins that share their first half, and kind/login splits, differ too.
  EXPECT_NE(MakeAccountHash(u"Consumer", u"abcd1"), MakeAccountHash(u"Consumer", u"abcd2"));
  EXPECT_NE(MakeAccountHash(u"ab", u"c"), MakeAccountHash(u"a", u"bc"));

  FakeAccount first(0, u"same", u"secret-one");
  FakeAccount second(0, u"same", u"secret-two");
  FakeAccount other(0, u"other", u"secret-one");
  EXPECT_EQ(GetFesCacheKeyPath(first, u"Default"), GetFesCacheKeyPath(second, u"Default"));
  EXPECT_NE(GetFesCacheKeyPath(first, u"Default"), GetFesCacheKeyPath(other, u"Default"));
  EXPECT_EQ(GetFesCacheKeyPath(first, u"Default"),
            u"Software\\Veltora\\Lumvarin\\Settings\\OnlineBackup\\FesAddressCache\\Default\\Consumer\\" +
                MakeAccountHash(u"Consumer", u"same"));
}

TEST_F(FesSetupTest, CertificateIsStoredPrivatelyAndReused) {
  FakeRegistrationServer fake;
  ASSERT_TRUE(fake.Ready());
  auto setup = MakeSetup(fake.Port());
  auto certificate = setup->GetCertificateStorage()->GetCertificate();
  ASSERT_TRUE(certificate);
  EXPECT_TRUE(certificate->HasPrivateKey());
  EXPECT_EQ(fake.Count("call"), 1u);

  const std::string file = CertificateFile();
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir_ / "data/Consumer/Default").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(FilesIn("data/Consumer/Default").size(), 1u);  // no temporary file
  const std::string pem = ReadWholeFile(file);
  EXPECT_LT(pem.find("BEGIN CERTIFICATE"), pem.find("BEGIN PRIVATE KEY"));

  // A later storage of the same account loads the file.
  auto stored = MakeSetup(fake.Port())->GetCertificateStorage()->GetCertificate();
  EXPECT_EQ(stored->GetSubjectName(), certificate->GetSubjectName());
  EXPECT_EQ(fake.Count("call"), 1u);
}

TEST_F(FesSetupTest, ProfileIsPercentEncodedInTheFolderName) {
  FakeRegistrationServer fake;
  ASSERT_TRUE(fake.Ready());
  auto setup = MakeSetup(fake.Port(), u"my profile#1");
  setup->GetCertificateStorage()->GetCertificate();
  EXPECT_TRUE(fs::is_directory(dir_ / "data/Consumer/my%20profile%231"));
  EXPECT_NE(CachePath(u"my profile#1").find(u"\\my profile#1\\"), Common::UString::npos);
}

TEST_F(FesSetupTest, RenewReplacesTheFileAndReasonTwoForgetsTheAddress) {
  FakeRegistrationServer fake;
  ASSERT_TRUE(fake.Ready());
  auto setup = MakeSetup(fake.Port());
  EXPECT_EQ(setup->GetFesHost(), "127.0.0.1");
  auto storage = setup->GetCertificateStorage();
  storage->GetCertificate();
  std::string previous = ReadWholeFile(CertificateFile());
  for (int reason : {0, 1}) {
    storage->Renew(reason);
    const std::string now = ReadWholeFile(CertificateFile());
    EXPECT_NE(now, previous) << reason;
    previous = now;
  }
  Common::UString cached;
  EXPECT_TRUE(ReadCache(cached).IsSuccess());

  try {
    storage->Renew(2);
    FAIL() << "no error";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetCode(), kErrorFesCertificateRefused);
  }
  EXPECT_NE(ReadWholeFile(CertificateFile()), previous);
  EXPECT_TRUE(ReadCache(cached).IsFailure());
  EXPECT_EQ(FilesIn("data/Consumer/Default").size(), 1u);

  // The live setup discovers again and stores the address anew.
  const std::size_t addressCalls = fake.Count("call");
  EXPECT_EQ(setup->GetFesPort(), 7770);
  EXPECT_EQ(fake.Count("call"), addressCalls + 1);
  EXPECT_TRUE(ReadCache(cached).IsSuccess());
}

TEST_F(FesSetupTest, FailedCertificateRequestLeavesNoFile) {
  FakeRegistrationServer fake({"--fault", "83"});
  ASSERT_TRUE(fake.Ready());
  auto storage = MakeSetup(fake.Port())->GetCertificateStorage();
  EXPECT_THROW(storage->GetCertificate(), Common::Error);
  EXPECT_TRUE(FilesIn("data/Consumer/Default").empty());
}

TEST_F(FesSetupTest, StoredFileInEitherOrderLoadsAndAMismatchIsReplaced) {
  FakeRegistrationServer fake;
  ASSERT_TRUE(fake.Ready());
  MakeSetup(fake.Port())->GetCertificateStorage()->GetCertificate();
  const std::string file = CertificateFile();
  const std::string pem = ReadWholeFile(file);
  const auto keyAt = pem.find("-----BEGIN PRIVATE KEY-----");
  const std::string certificate = pem.substr(0, keyAt);
  const std::string key = pem.substr(keyAt);
  { std::ofstream(file, std::ios::trunc) << key << certificate; }
  MakeSetup(fake.Port())->GetCertificateStorage()->GetCertificate();
  EXPECT_EQ(fake.Count("call"), 1u);

  // A key of another certificate: a new certificate is requested.
  FakeRegistrationServer other({}, &fake);
  ASSERT_TRUE(other.Ready());
  auto otherCertificate = CreateFesSetup(std::make_unique<FakeAccount>(other.Port(), u"someone"),
                                         std::make_unique<posix_dir>(dir_ / "data/Consumer"), u"")
                              ->GetCertificateStorage()
                              ->GetCertificate();
  ASSERT_TRUE(otherCertificate);
  const std::string otherFile =
      dir_ / ("data/Consumer/Default/" + Common::WideToAscii(MakeAccountHash(u"Consumer", u"someone")) + ".crt");
  const std::string otherPem = ReadWholeFile(otherFile);
  {
    std::ofstream(file, std::ios::trunc) << certificate
                                         << otherPem.substr(otherPem.find("-----BEGIN PRIVATE KEY-----"));
  }
  MakeSetup(fake.Port())->GetCertificateStorage()->GetCertificate();
  EXPECT_EQ(fake.Count("call"), 2u);
}

}  // namespace
}  // namespace Tevlar
