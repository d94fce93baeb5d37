// The login session's access data through the whole chain: the account
// service, the registration server and the certificate storage (the Python
// fakes on loopback), and the cloud location that asks for the certificate.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "archive/online_kelvet_location.h"
#include "common/utf8.h"
#include "config/registry_helpers.h"
#include "file/posix_dir.h"
#include "online/access_data_provider_impl.h"
#include "online/account_fake_test_util.h"
#include "online/fes_setup.h"
#include "online/reg_server_connection.h"
#include "online/registration_fake_test_util.h"
#include "online/tevlar_access_data.h"
#include "platform/kelvet/cloud.h"
#include "vfs/vfs_local.h"
#include "vfs/vfs_provider_manager.h"

namespace ArchiveServer {
namespace {

namespace fs = std::filesystem;

constexpr char16_t kLogin[] = u"u@x.io";
constexpr char16_t kPassword[] = u"pw";

// The machine's files, except that "/usr/local" is a temporary folder: the
// product's common data folder lies there.
class RootedDir final : public posix_dir {
 public:
  explicit RootedDir(std::string usrLocal) : posix_dir("/"), usrLocal_(std::move(usrLocal)) {}
  // The root reopened (as "." of the file system's root) stays rooted.
  posix_dir* OpenDir(const Common::UChar* name) override {
    std::unique_ptr<posix_dir> opened(posix_dir::OpenDir(name));
    if (opened && opened->GetFullPath() && Common::UString(opened->GetFullPath()) == u"/") {
      return new RootedDir(usrLocal_);
    }
    return opened.release();
  }
  using posix_dir::OpenDir;
  posix_dir* OpenSpecialDir(unsigned id) override {
    return id == 143 ? new posix_dir(usrLocal_) : posix_dir::OpenSpecialDir(id);
  }

 private:
  std::string usrLocal_;
};

class RootedOsFilesProvider final : public FileManagement::VFSProviderOSFiles {
 public:
  explicit RootedOsFilesProvider(std::string usrLocal)
      : VFSProviderOSFiles(Common::UriParts(u"avfs:/localos")), usrLocal_(std::move(usrLocal)) {}
  std::unique_ptr<i_dir> OpenBaseDir() override { return std::make_unique<RootedDir>(usrLocal_); }

 private:
  std::string usrLocal_;
};

class Session final : public CredentialsProvider {
 public:
  explicit Session(Common::UString password) : password_(std::move(password)) {}
  Backup::Online::Credentials GetAccountCredentials() override {
    Backup::Online::Credentials credentials;
    credentials.Login = kLogin;
    credentials.Password = password_;
    return credentials;
  }
  Common::UString GetLocalPath() override { return u""; }

 private:
  Common::UString password_;
};

class CloudAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Tevlar::RegServer::ClearPoolForTesting();
    auto repo = FileManagement::CreateVfsProvidersRepo();
    repo->Add({std::make_shared<RootedOsFilesProvider>(dir_.Path()), 1});
    FileManagement::SetProvider(*repo);
    // Nothing of this test may reach the machine's own folders.
    ASSERT_EQ(Common::ConvertToUtf8(Tevlar::GetProductCommonDataDirectory()->GetFullPath()),
              dir_.Path() + "/Veltora/Lumvarin/");
    ASSERT_TRUE(registration_.Ready());
    ASSERT_TRUE(account_.Ready());
    ASSERT_TRUE(OnlineTesting::ConfigureAccountService(
        registry_, "https://localhost:" + std::to_string(account_.Port()) + "/online-backup/3.0/"));
  }
  void TearDown() override { Tevlar::RegServer::ClearPoolForTesting(); }

  // A provider of a new login session (it holds the session weakly).
  std::shared_ptr<AccessDataProvider> Login(const Common::UString& password = kPassword) {
    session_ = std::make_shared<Session>(password);
    return CreateAccessDataProvider(session_, 1);
  }
  std::string AccountFolder() const { return dir_.Path() + "/Veltora/Lumvarin/OnlineBackup/Consumer/Default"; }
  std::vector<fs::path> FilesIn(const std::string& folder) const {
    std::vector<fs::path> files;
    if (fs::exists(folder)) {
      for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
      }
    }
    return files;
  }
  std::size_t Calls(const std::string& method) const {
    std::size_t count = 0;
    for (const auto& call : registration_.Events("call")) count += call["method"].asString() == method ? 1 : 0;
    return count;
  }

  // The cache key of the account (consumer, default profile).
  static Common::UString CachePath() {
    struct Account final : Tevlar::AccountParameters {
      void GetRegistrationServer(Common::UString&, int&, std::string&) override {}
      Common::UString GetLogin() override { return kLogin; }
      Common::UString GetPassword() override { return u""; }
      Common::UString GetAccountKind() override { return u"Consumer"; }
    } account;
    return Tevlar::GetFesCacheKeyPath(account, u"Default");
  }
  static std::string ReadWholeFile(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }

  // A cloud location of the engine, registered for certificate renewals.
  struct Location {
    Location(const std::shared_ptr<AccessDataProvider>& provider, const std::shared_ptr<Tracer>& tracer) {
      vqn_process* process = nullptr;
      EXPECT_EQ(vqn_process_alloc(&process), 0);
      auto errors = Kelvet::CreateErrorFactory();
      api = Kelvet::Remote::Api::Create(errors, process);
      location = CreateOnlineKelvetLocation(api, errors, u"/mobileV3", nullptr, tracer, provider);
    }
    std::shared_ptr<Kelvet::Remote::Api> api;
    std::shared_ptr<ArchiveLocation> location;
  };

  TestTempDir dir_;
  OnlineTesting::TestRegistry registry_;
  Network::Testing::ScopedEnv https_{"https_proxy", nullptr};
  Network::Testing::ScopedEnv http_{"http_proxy", nullptr};
  OnlineTesting::FakeRegistrationServer registration_;
  OnlineTesting::FakeAccountServer account_{{}, registration_.Folder()};
  std::shared_ptr<Session> session_;
  std::shared_ptr<Tracer> tracer_ = CreateArchiveTracer("login");
};

TEST_F(CloudAccessTest, RefusedCredentialsLeaveNothingBehind) {
  account_.AnswerAll("BadCredentials", "The user name or password is incorrect.");
  auto provider = Login(u"wrong");
  try {
    provider->Refresh(tracer_);
    FAIL() << "no error";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetCode(), 0x2A0000Bu);
    EXPECT_EQ(Common::WideToAscii(error.Describe()), "Invalid account credentials.");
  }
  EXPECT_EQ(registration_.Count("call"), 0u);
  EXPECT_EQ(registration_.Count("connection"), 0u);
  EXPECT_TRUE(FilesIn(dir_.Path()).empty());
  Common::UString cached;
  EXPECT_TRUE(
      Common::RegistryReadValue(Common::HKEY_LOCAL_MACHINE, CachePath().c_str(), u"FesUri", cached).IsFailure());
  EXPECT_THROW(provider->GetAccessData(tracer_), Common::Error);  // nothing was cached either
}

TEST_F(CloudAccessTest, ALoginReachesTheCloudLocationAndALaterLoginNeedsNoDiscovery) {
  Json::Value answers;
  answers["GetRedirect"]["data"] =
      "<Url>https://127.0.0.1:" + std::to_string(registration_.Port()) + "/?cipher=QUJD!REVG</Url>";
  account_.SetAnswers(answers);

  auto provider = Login();
  const auto data = provider->Refresh(tracer_);
  EXPECT_EQ(data->FesHost, "127.0.0.1");
  EXPECT_EQ(data->FesPort, 7770);
  // The cipher arrives as the Base64 of "ABCDEF" in two lines.
  ASSERT_EQ(Calls("GetDatacenterAddress"), 1u);
  const std::string body = registration_.Events("call")[0]["body"].asString();
  EXPECT_TRUE(body.find("<base64>QUJD\rREVG</base64>") != std::string::npos ||
              body.find("<base64>QUJD&#13;REVG</base64>") != std::string::npos ||
              body.find("<base64>QUJD&#xD;REVG</base64>") != std::string::npos)
      << body;
  // The front-end address is cached for the account.
  Common::UString cached;
  ASSERT_TRUE(
      Common::RegistryReadValue(Common::HKEY_LOCAL_MACHINE, CachePath().c_str(), u"FesUri", cached).IsSuccess());
  EXPECT_EQ(cached, u"127.0.0.1:7770");

  // The cloud location asks for the certificate when it registers; the
  // account's certificate file is written, certificate first, for the
  // owner only.
  const Location location(provider, tracer_);
  EXPECT_EQ(Calls("CreateAccountCertificate"), 1u);
  const std::vector<fs::path> files = FilesIn(AccountFolder());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].extension(), ".crt");
  struct stat info {};
  ASSERT_EQ(::stat(files[0].c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const std::string pem = ReadWholeFile(files[0]);
  EXPECT_LT(pem.find("BEGIN CERTIFICATE"), pem.find("PRIVATE KEY"));

  // After a restart another login of the account uses the cached address
  // and the stored certificate.
  Tevlar::RegServer::ClearPoolForTesting();
  const std::size_t accountRequests = account_.Requests().size();
  auto again = Login();
  EXPECT_EQ(again->Refresh(tracer_)->FesPort, 7770);
  const Location later(again, tracer_);
  EXPECT_EQ(Calls("GetDatacenterAddress"), 1u);
  EXPECT_EQ(Calls("CreateAccountCertificate"), 1u);
  EXPECT_EQ(account_.Requests().size(), accountRequests + 1);  // the credentials check only
}

}  // namespace
}  // namespace ArchiveServer
