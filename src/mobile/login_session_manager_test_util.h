// For tests of the session manager and the login: a login session that
// records what the manager asks of it (its archive operations are not used
// and throw), and an account service that accepts one password per user.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "archive/access_data_provider.h"
#include "common/error.h"
#include "common/guid.h"
#include "http/error_response.h"
#include "http/in_task_scheduler.h"
#include "http/session_test_util.h"
#include "mobile/login_session.h"

namespace Http::Testing {

// The account service: Refresh succeeds when the provider's credentials name
// a known user with its password (or carry a token); otherwise it throws
// 0x2A0000B like the online client. Every check is recorded.
class FakeAccountService {
 public:
  // The name is compared with the login character for character, with no case folding. A second
  // call for the same user replaces the password, so a test can change it between two logins.
  void SetPassword(const std::u16string& user, const std::u16string& password) {
    std::lock_guard<std::mutex> lock(mutex_);
    passwords_[user] = password;
  }
  // Called on the checking thread before each check.
  void OnCheck(std::function<void()> observe) {
    // Replaces the observer set before; an empty function turns it off.
    std::lock_guard<std::mutex> lock(mutex_);
    observe_ = std::move(observe);
  }
  // The logins it was asked about, in order.
  std::vector<std::u16string> Checked() {
    std::lock_guard<std::mutex> lock(mutex_);
    return checked_;
  }

  // The factory and the providers it makes keep a plain reference to this service, so the service
  // must outlive them and the sessions that hold them. The account type is ignored.
  AccessDataProviderFactory Factory() {
    return [this](std::weak_ptr<ArchiveServer::CredentialsProvider> credentials, std::int32_t) {
      return std::make_shared<Provider>(*this, std::move(credentials));
    };
  }

 private:
  // Holds the session weakly because FakeSessionImpl holds its provider strongly; two strong
  // references would keep both alive for good.
  class Provider final : public ArchiveServer::AccessDataProvider {
   public:
    Provider(FakeAccountService& service, std::weak_ptr<ArchiveServer::CredentialsProvider> credentials)
        : service_(service), credentials_(std::move(credentials)) {}
    // Nothing is cached: a plain request for access data runs a full check too and adds an entry
    // to Checked().
    std::shared_ptr<Backup::Online::TevlarAccessData> GetAccessData(
        const std::shared_ptr<ArchiveServer::Tracer>& tracer) override {
      return Refresh(tracer);
    }
    std::shared_ptr<Backup::Online::TevlarAccessData> Refresh(const std::shared_ptr<ArchiveServer::Tracer>&) override {
      // The locked pointer keeps the session alive until the check is over, even if its other
      // owners let go meanwhile.
      const auto credentials = credentials_.lock();
      if (!credentials) Common::ThrowError(Common::Error(0x2A0000D, "Session gone.", ERROR_LOCATION));
      // The credentials are read afresh at each call, so a password set by a later SetCredentials
      // is the one checked next.
      service_.Check(credentials->GetAccountCredentials());
      return std::make_shared<Backup::Online::TevlarAccessData>();
    }

   private:
    FakeAccountService& service_;
    const std::weak_ptr<ArchiveServer::CredentialsProvider> credentials_;
  };

  // Returns normally to accept and throws to refuse. The mutex is taken twice, with the observer's
  // call between the two.
  void Check(const Backup::Online::Credentials& account) {
    std::function<void()> observe;
    {
      // The observer is copied out and run without the lock. It may then call SetPassword, OnCheck
      // or Checked; under the lock that would deadlock, since std::mutex is not recursive.
      std::lock_guard<std::mutex> lock(mutex_);
      observe = observe_;
    }
    // Runs before the login is recorded and looked up: during the first check Checked() is still
    // empty, and a password set by the observer already counts for this check.
    if (observe) observe();
    std::lock_guard<std::mutex> lock(mutex_);
    // Recorded before the verdict, so refused logins are listed too, and a login checked twice
    // appears twice.
    checked_.push_back(account.Login);
    // A token is accepted whatever its text, even for a user without a password here.
    if (account.Kind == Backup::Online::Credentials::Form::Token) return;
    const auto found = passwords_.find(account.Login);
    // An unknown user and a wrong password end in the same error, so a caller cannot tell them
    // apart.
    if (found == passwords_.end() || found->second != account.Password) {
      Common::ThrowError(Common::Error(kErrorInvalidCredentials, u"Invalid account credentials.", ERROR_LOCATION));
    }
  }

  // Guards the three members below.
  std::mutex mutex_;
  std::map<std::u16string, std::u16string> passwords_;
  std::vector<std::u16string> checked_;
  std::function<void()> observe_;
};

// A login session as the manager sees it.
class FakeSessionImpl final : public SessionImpl,
                              public ArchiveServer::CredentialsProvider,
                              public std::enable_shared_from_this<FakeSessionImpl> {
 public:
  explicit FakeSessionImpl(const SessionParameters& parameters)
      : id_(Common::GuidToString(parameters.sessionGuid)),
        parameters_(parameters),
        credentials_(parameters.credentials),
        accountType_(parameters.accountType) {}

  // Calls are only counted: after Shutdown the object still answers as before. Atomic, so a test
  // can read them while another thread is calling.
  std::atomic<int> shutdowns{0};
  std::atomic<int> sweeps{0};
  // The parameters as given at creation. Later SetCredentials and SetAccountType calls do not show
  // here, so a test can compare them with the current values.
  const SessionParameters& Parameters() const { return parameters_; }

  void SetCredentials(const Credentials& credentials) override {
    std::lock_guard<std::mutex> lock(mutex_);
    credentials_ = credentials;
  }
  // A provider that was already made keeps the account type its factory was given.
  void SetAccountType(std::int32_t accountType) override { accountType_ = accountType; }
  void Shutdown() override { ++shutdowns; }
  void SweepIdleReadArchivers() override { ++sweeps; }
  // Appends without removing duplicates, so a token revoked twice is listed twice.
  void RevokeArchiveAccess(const std::vector<std::string>& tokens) override {
    std::lock_guard<std::mutex> lock(mutex_);
    revoked_.insert(revoked_.end(), tokens.begin(), tokens.end());
  }
  // The tokens revoked so far, in order.
  std::vector<std::string> Revoked() {
    std::lock_guard<std::mutex> lock(mutex_);
    return revoked_;
  }

  std::string GetId() override { return id_; }
  Credentials GetCredentials() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return credentials_;
  }
  Statistics::Snapshot* GetStatistics() override { return parameters_.statistics; }
  std::shared_ptr<ArchiveServer::LimitedQueue> GetActionQueue() override { Unused(); }
  std::shared_ptr<ArchiveServer::LimitedQueue> GetArchiveActionQueue(const std::string&) override { Unused(); }
  // GetCredentials returns a copy and releases the lock before the conversion starts.
  Backup::Online::Credentials GetAccountCredentials() override { return MakeAccountCredentials(GetCredentials()); }
  std::int32_t GetUserAccountType() override { return accountType_; }
  // The provider is made at the first call and kept, so callers on several threads share one;
  // without a factory the result is null. The factory runs under mutex_ and must not call
  // GetCredentials or another method that locks it. shared_from_this needs a shared_ptr owner, so
  // this cannot be called from the constructor.
  std::shared_ptr<ArchiveServer::AccessDataProvider> GetAccessDataProvider() override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!provider_ && parameters_.accessDataProviderFactory) {
      provider_ = parameters_.accessDataProviderFactory(
          std::static_pointer_cast<ArchiveServer::CredentialsProvider>(shared_from_this()), accountType_);
    }
    return provider_;
  }
  Common::UString GetLocalPath() override { return parameters_.localPath; }

  EncryptedArchiveAccessResult CreateArchive(const Common::UString&, const std::string&,
                                             const Core::Optional<Common::UString>&, std::string&, int,
                                             const std::string&, const std::string&) override {
    Unused();
  }
  EncryptedArchiveAccessResult AddArchivePassword(const Common::UString&, const Common::UString&, const std::string&,
                                                  const Common::UString&) override {
    Unused();
  }
  EncryptedArchiveAccessResult UnlockArchive(const std::shared_ptr<ArchiveServer::ReadArchiver>&, const std::string&,
                                             const Common::UString&, std::string&) override {
    Unused();
  }
  bool ProlongArchiveAccess(const Common::UString&, const std::string&) override { Unused(); }
  std::vector<Common::UString> ListArchives(const Common::UString&) override { Unused(); }
  void DeleteArchive(const Common::UString&, const Common::UString&) override { Unused(); }
  void DeleteSlice(const Common::UString&, std::uint64_t, const std::string&) override { Unused(); }
  std::shared_ptr<ArchiveServer::ReadArchiver> GetReadArchiver(const Common::UString&) override { Unused(); }
  std::shared_ptr<ArchiveServer::ReadArchiver> GetUnlockedReadArchiver(const Common::UString&, const std::string&,
                                                                       bool&) override {
    Unused();
  }
  void CloseReadArchiver(const Common::UString&, const Common::UString&) override { Unused(); }
  void ClearReadArchivers() override { Unused(); }
  void EnsureWriteArchiverCreated(const Common::UString&, bool, int) override { Unused(); }
  std::shared_ptr<ArchiveServer::ReadWriteArchiver> FindReadWriteArchiver(const Common::UString&) override { Unused(); }
  std::shared_ptr<ArchiveServer::ReadWriteArchiver> FindUnlockedReadWriteArchiver(const Common::UString&,
                                                                                  const std::string&, bool&) override {
    Unused();
  }
  std::map<Common::UString, std::shared_ptr<ArchiveServer::ReadWriteArchiver>> GetReadWriteArchivers() override {
    Unused();
  }
  void CloseReadWriteArchiver(const Common::UString&, bool) override { Unused(); }
  std::string CreateDownloadSession(const Common::UString&, bool, std::uint64_t,
                                    std::shared_ptr<const std::vector<std::string>>, const std::string&,
                                    std::shared_ptr<ArchiveServer::Tracer>) override {
    Unused();
  }
  std::shared_ptr<ArchiveServer::DownloadSession> GetDownloadSession(const std::string&) override { Unused(); }
  void ScheduleArchiveTask(const std::string&, std::shared_ptr<AppBackup::Concurrency::Task>) override { Unused(); }
  std::unique_ptr<InTaskScheduler> GetInTaskScheduler(const std::string&) override { Unused(); }

 private:
  // Being noreturn lets the overrides that have a result type end in this call without a return
  // statement.
  [[noreturn]] static void Unused() {
    Common::ThrowError(Common::Error(0x2A00003, "Not used in this test.", ERROR_LOCATION));
  }

  // The id and the parameters are const after construction and are read without the lock.
  const std::string id_;
  const SessionParameters parameters_;
  // Guards credentials_, provider_ and revoked_; the account type is atomic instead.
  std::mutex mutex_;
  Credentials credentials_;
  std::atomic<std::int32_t> accountType_;
  std::shared_ptr<ArchiveServer::AccessDataProvider> provider_;
  std::vector<std::string> revoked_;
};

}  // namespace Http::Testing
