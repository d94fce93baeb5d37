// GetTevlarAccessData from the credentials check to the certificate, against
// the fake account service and the fake registration server. The product's
// common data folder is the fixed /usr/local/Veltora/Lumvarin, so the call runs
// in a child process with a private mount namespace in which a tmpfs covers
// /usr/local; the test is skipped where no namespace can be made, and fails
// there under CI.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "online/account_fake_test_util.h"
#include "online/certificate_storage.h"
#include "online/fes_setup.h"
#include "online/reg_server_connection.h"
#include "online/registration_fake_test_util.h"
#include "online/tevlar_access_data.h"
#include "vfs/vfs_provider_manager.h"

namespace Backup::Online {
namespace {

// Child results.
enum : int {
  kPassed = 0,
  kNoNamespace = 10,
  kCallFailed = 11,
  kWrongAddress = 12,
  kNoCertificate = 13,
  kNoFile = 14,
};

int RunInPrivateUsrLocal() {
  if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", "/usr/local", "tmpfs", 0, nullptr) != 0) {
    return kNoNamespace;
  }
  std::shared_ptr<FileManagement::VfsProvidersRepo> repo = FileManagement::CreateVfsProvidersRepo();
  FileManagement::AddOSFilesProvider(*repo);
  FileManagement::SetProvider(*repo);

  Credentials credentials;
  credentials.Login = u"u@x.io";
  credentials.Password = u"pw";
  std::unique_ptr<TevlarAccessData> out;
  const Common::Error error = GetTevlarAccessData(credentials, u"local text", kConsumer, out);
  if (error.IsFailure() || !out) {
    std::fprintf(stderr, "GetTevlarAccessData: %s\n", Common::ConvertToUtf8(error.Describe()).c_str());
    return kCallFailed;
  }
  if (out->FesHost != "127.0.0.1" || out->FesPort != 7770) return kWrongAddress;
  try {
    if (!out->CertificateStorage || !out->CertificateStorage->GetCertificate()) return kNoCertificate;
  } catch (const Common::Error& failure) {
    std::fprintf(stderr, "GetCertificate: %s\n", Common::ConvertToUtf8(failure.Describe()).c_str());
    return kNoCertificate;
  }
  const std::string file = "/usr/local/Veltora/Lumvarin/OnlineBackup/Consumer/Default/" +
                           Common::WideToAscii(Tevlar::MakeAccountHash(u"Consumer", u"u@x.io")) + ".crt";
  return ::access(file.c_str(), R_OK) == 0 ? kPassed : kNoFile;
}

TEST(AccessDataTest, CheckedAccountGetsItsFrontEndServerAndCertificate) {
  Tevlar::RegServer::ClearPoolForTesting();
  OnlineTesting::FakeRegistrationServer registration;
  ASSERT_TRUE(registration.Ready());
  OnlineTesting::FakeAccountServer account({}, registration.Folder());
  ASSERT_TRUE(account.Ready());
  Json::Value answers;
  answers["GetRedirect"]["data"] =
      "<Url>https://localhost:" + std::to_string(registration.Port()) + "/?cipher=QUJD!REVG</Url>";
  account.SetAnswers(answers);
  OnlineTesting::TestRegistry registry;
  ASSERT_TRUE(OnlineTesting::ConfigureAccountService(
      registry, "https://localhost:" + std::to_string(account.Port()) + "/online-backup/3.0/"));

  std::fflush(nullptr);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(RunInPrivateUsrLocal());
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == kNoNamespace) {
    // Under CI a test that cannot run fails: a skip there would hide it.
    const char* ci = std::getenv("CI");
    if (ci != nullptr && std::string(ci) == "true") FAIL() << "needs a private mount namespace (unshare as root)";
    GTEST_SKIP() << "needs a private mount namespace (unshare as root)";
  }
  EXPECT_EQ(WEXITSTATUS(status), kPassed);

  // The check, the discovery and the certificate request each asked for the
  // redirect (the registration server and the cipher).
  const std::vector<Json::Value> requests = account.Requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const Json::Value& request : requests) EXPECT_EQ(request["action"].asString(), "GetRedirect");
  EXPECT_EQ(registration.Count("call"), 2u);  // the address, then the certificate
}

}  // namespace
}  // namespace Backup::Online
