// For tests of the login session: real archives of the engine in a temporary
// folder reached through the location-factory facade, an in-memory password
// store, a recording download sessions manager, and a location whose
// existence check can be held at a gate.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "archive/archive_location_factory.h"
#include "archive/archive_session_test_util.h"
#include "archive/forwarding_location_test_util.h"
#include "archive/kelvet_location.h"
#include "archive/location_factory_facade.h"
#include "archive/read_write_archiver.h"
#include "concurrency/task.h"
#include "http/download_sessions_manager.h"
#include "http/statistics.h"
#include "mobile/archive_password_storage.h"
#include "mobile/login_session.h"
#include "platform/kelvet/crypto.h"

namespace Http::Testing {

// A provider that has no access data.
class NoAccessData final : public ArchiveServer::AccessDataProvider {
 public:
  std::shared_ptr<Backup::Online::TevlarAccessData> GetAccessData(
      const std::shared_ptr<ArchiveServer::Tracer>&) override {
    return nullptr;
  }
  std::shared_ptr<Backup::Online::TevlarAccessData> Refresh(const std::shared_ptr<ArchiveServer::Tracer>&) override {
    return nullptr;
  }
};

class NoopTask final : public AppBackup::Concurrency::Task {
 protected:
  bool DoExecute() override { return true; }
};

// Passwords by archive and id, without expiry.
class MemoryPasswordStorage final : public ArchivePasswordStorage {
 public:
  void AddPassword(const Common::UString& archive, const std::string& id,
                   const ArchivePasswordInformation& information) override {
    std::lock_guard<std::mutex> lock(mutex_);
    table_[archive][id] = information;
  }
  void RemovePassword(const Common::UString& archive, const std::string& id) override {
    std::lock_guard<std::mutex> lock(mutex_);
    table_[archive].erase(id);
  }
  void RemovePasswordId(const std::string& id) override {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [archive, entries] : table_) entries.erase(id);
  }
  std::map<std::string, ArchivePasswordInformation> GetPasswords(const Common::UString& archive) override {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = table_.find(archive);
    return found == table_.end() ? std::map<std::string, ArchivePasswordInformation>() : found->second;
  }
  bool ProlongPasswordLife(const Common::UString& archive, const std::string& id) override {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = table_.find(archive);
    return found != table_.end() && found->second.count(id) != 0;
  }

 private:
  std::mutex mutex_;
  std::map<Common::UString, std::map<std::string, ArchivePasswordInformation>> table_;
};

// Hands out memory storages and keeps the last one for inspection.
class MemoryPasswordManager final : public ArchivePasswordManager {
 public:
  std::shared_ptr<ArchivePasswordStorage> CreateStorage() override {
    last = std::make_shared<MemoryPasswordStorage>();
    return last;
  }
  std::shared_ptr<MemoryPasswordStorage> last;
};

// Records the download sessions filed; finds none.
class RecordingDownloads final : public ArchiveServer::DownloadSessionsManager {
 public:
  struct Call {
    std::string id;
    std::shared_ptr<ArchiveServer::ReadArchiver> archiver;
    std::string fileName;
    std::uint64_t slice = 0;
  };
  void CreateNewDownloadSession(const std::string& id, std::shared_ptr<ArchiveServer::ReadArchiver> archiver,
                                std::shared_ptr<const std::vector<std::string>>, const std::string& fileName, bool,
                                std::uint64_t slice, std::shared_ptr<ArchiveServer::Tracer>) override {
    std::lock_guard<std::mutex> lock(mutex_);
    calls.push_back({id, std::move(archiver), fileName, slice});
  }
  std::shared_ptr<ArchiveServer::DownloadSession> GetDownloadSession(const std::string&) override { return nullptr; }
  void CloseAll() override {
    std::lock_guard<std::mutex> lock(mutex_);
    calls.clear();
  }

  std::mutex mutex_;
  std::vector<Call> calls;
};

// Holds ArchiveExists at a gate once armed, so that a test can keep a
// session's archivers lock taken; forwards everything else.
class GatedLocation final : public ArchiveServer::Testing::ForwardingLocation {
 public:
  using ForwardingLocation::ForwardingLocation;

  void Arm() {
    std::lock_guard<std::mutex> lock(mutex_);
    armed_ = true;
  }
  void WaitUntilHeld() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return held_; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    armed_ = false;
    changed_.notify_all();
  }

  bool ArchiveExists(const Common::UString& folder, const Common::UString& name) override {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      held_ = armed_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return !armed_; });
      held_ = false;
    }
    return inner_->ArchiveExists(folder, name);
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool armed_ = false;
  bool held_ = false;
};

// Local locations are engine folders; an online location is the engine
// folder "cloud" below the test root, or the error a test sets.
class EngineLocationFactory final : public ArchiveServer::ArchiveLocationFactory {
 public:
  EngineLocationFactory(std::shared_ptr<Kelvet::Remote::Api> api, std::string cloudRoot)
      : api_(std::move(api)), cloudRoot_(std::move(cloudRoot)) {}

  std::shared_ptr<ArchiveServer::ArchiveLocation> CreateLocalLocation(
      const Common::UString& path, std::shared_ptr<ArchiveServer::ArchiveScheme> scheme,
      std::shared_ptr<ArchiveServer::Tracer> tracer) override {
    location = std::make_shared<GatedLocation>(
        ArchiveServer::CreateLocalKelvetLocation(api_, path, AR_MODE_APPEND, std::move(scheme), std::move(tracer)));
    return location;
  }
  std::shared_ptr<ArchiveServer::ArchiveLocation> CreateOnlineLocation(
      const Common::UString&, std::shared_ptr<ArchiveServer::ArchiveScheme> scheme,
      std::shared_ptr<ArchiveServer::Tracer> tracer,
      std::shared_ptr<ArchiveServer::AccessDataProvider> provider) override {
    onlineProvider = provider;
    if (onlineError) Common::ThrowError(*onlineError);
    location = std::make_shared<GatedLocation>(ArchiveServer::CreateLocalKelvetLocation(
        api_, Common::ConvertFromUtf8(cloudRoot_), AR_MODE_APPEND, std::move(scheme), std::move(tracer)));
    return location;
  }

  std::shared_ptr<GatedLocation> location;
  std::shared_ptr<ArchiveServer::AccessDataProvider> onlineProvider;
  std::unique_ptr<Common::Error> onlineError;

 private:
  const std::shared_ptr<Kelvet::Remote::Api> api_;
  const std::string cloudRoot_;
};

// Sessions of the login session layer over engine archives in the test's
// temporary folder: the local archive root is "<tmp>/root".
class LoginSessionTest : public ArchiveServer::Testing::SessionTest {
 protected:
  LoginSessionTest()
      : factory_(std::make_shared<EngineLocationFactory>(api_, dir_.Path() + "/cloud")),
        facade_(std::make_shared<ArchiveServer::LocationFactoryFacade>(factory_, schemes_,
                                                                       Common::ConvertFromUtf8(Root()))) {
    // Fast password checks for the whole test program, set once.
    static const bool fastKeys = (Kelvet::SetKeyDerivationCost(1024), true);
    (void)fastKeys;
  }

  SessionParameters Parameters(const std::string& user) {
    SessionParameters parameters;
    parameters.schemes = schemes_;
    (void)Common::GenerateGuid(parameters.sessionGuid, 0);
    parameters.locationFactory = facade_;
    parameters.localStorage = true;
    parameters.credentials.userName = Common::ConvertFromUtf8(user);
    parameters.credentials.password = u"secret";
    parameters.accountType = kConsumerAccountType;
    parameters.statistics = history_.GetCurrent();
    parameters.passwordManager = passwords_;
    parameters.downloadSessions = downloads_;
    parameters.parentWriter = writer_;
    parameters.tracer = tracer_;
    return parameters;
  }
  std::shared_ptr<SessionImpl> Open(const std::string& user = "alice") { return CreateSessionImpl(Parameters(user)); }
  // The password storage of the session opened last.
  MemoryPasswordStorage& Stored() { return *passwords_->last; }

  // Makes the archives "plain" (no password) and "enc" (password "pw");
  // gives the access token of "enc".
  static std::string CreatePlainAndEncrypted(Session& session) {
    std::string plainToken, token;
    EXPECT_EQ(session.CreateArchive(u"plain", "", Core::Optional<Common::UString>(), plainToken, 2, "mobile", ""),
              EncryptedArchiveAccessResult::Success);
    EXPECT_EQ(session.CreateArchive(u"enc", "", Core::Optional<Common::UString>(u"pw"), token, 2, "mobile", ""),
              EncryptedArchiveAccessResult::Success);
    return token;
  }

  // Starts a backup on the archive's read-write archiver (made when needed)
  // and, when asked, commits it. Answers the slice.
  static std::uint64_t Backup(Session& session, const Common::UString& archive, bool commit) {
    session.EnsureWriteArchiverCreated(archive, false, 2);
    ArchiveServer::SliceInfo opened;
    EXPECT_TRUE(session.FindReadWriteArchiver(archive)->FindOpenedSlice(opened));
    if (commit) session.CloseReadWriteArchiver(archive, true);
    return opened.id;
  }

  const ArchiveServer::ArchiveSchemeMap schemes_ = {{2, MakeScheme(2)}, {3, MakeScheme(3)}};
  Statistics::History history_;
  std::shared_ptr<MemoryPasswordManager> passwords_ = std::make_shared<MemoryPasswordManager>();
  std::shared_ptr<RecordingDownloads> downloads_ = std::make_shared<RecordingDownloads>();
  std::shared_ptr<EngineLocationFactory> factory_;
  std::shared_ptr<ArchiveServer::LocationFactoryFacade> facade_;
};

}  // namespace Http::Testing
