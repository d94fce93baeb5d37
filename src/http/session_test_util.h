// For tests: a session manager, sessions, action queues and archive task
// queues that keep everything in memory, and signed JSON Web Tokens.
//
// TestSession hands out the archivers a test puts into it and keeps the
// archive access tokens a test grants; the operations that need a real
// archive location throw 0x2A00003 unless a test derives from it and
// overrides them.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "archive/access_data_provider.h"
#include "archive/read_write_archiver.h"
#include "common/guid.h"
#include "concurrency/task.h"
#include "http/download_sessions_manager.h"
#include "http/in_task_scheduler.h"
#include "http/request_utils.h"
#include "http/session.h"
#include "http/statistics.h"
#include "net/jwt.h"

namespace Http::Testing {

// Keeps every completion; Wait blocks until the first one.
class RecordingHandler final : public Async::ActionHandler {
 public:
  // Callable from whatever thread finishes the action. Errors are appended and not overwritten, so
  // a completion that arrives twice shows up in Count.
  void OnComplete(Common::Error error) override {
    std::lock_guard<std::mutex> lock(mutex_);
    errors_.push_back(std::move(error));
    changed_.notify_all();
  }
  // The first completion's error; fails the test when none comes in 20 s.
  Common::Error Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is tested before sleeping, so a completion that came before Wait was called is
    // not missed, and a spurious wake-up does not end the wait.
    if (!changed_.wait_for(lock, std::chrono::seconds(20), [&] { return !errors_.empty(); })) {
      ADD_FAILURE() << "no completion";
      return Common::Error(1, "no completion", ERROR_LOCATION);
    }
    // The error is read and not removed: calling Wait again returns the same first error at once,
    // whatever completed later.
    return errors_.front();
  }
  std::size_t Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return errors_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Common::Error> errors_;
};

// Blocks its callers until opened.
class Gate {
 public:
  // Opening lasts, because nothing sets open_ back to false: callers already blocked in Pass are
  // released and later ones go straight through. A test that needs to block twice needs two gates.
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  void Pass() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

// Runs its items one at a time in the order pushed, within a byte budget.
class TestQueue final : public ArchiveServer::LimitedQueue, public Async::ActionHandler {
 public:
  explicit TestQueue(std::uint64_t budget = kActionQueueBudget) : budget_(budget) {}

  // Returns false, without keeping the item or calling its handler, when the item would exceed the
  // budget. Exactly filling it is allowed: with a budget of 100 and 60 used, a size of 40 is
  // accepted and 41 is refused. The running item still counts as used.
  bool Push(Item item, std::uint64_t size) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (used_ + size > budget_) return false;
      used_ += size;
      items_.push_back({std::move(item), size});
      // Whoever finds the queue idle sets running_ and starts the item; other pushers only append,
      // and OnComplete picks their items up. This is what keeps two actions from running at once.
      if (running_) return true;
      running_ = true;
    }
    // Called with mutex_ released, since an action may complete inside Perform, and OnComplete
    // locks the same non-recursive mutex.
    StartFront();
    return true;
  }

  // The completion of the running item.
  void OnComplete(Common::Error error) override {
    Entry done;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The running item stays at the front of the deque until it completes, so the front entry is
      // the one this completion belongs to. That holds only if each action completes exactly once.
      done = std::move(items_.front());
      items_.pop_front();
      used_ -= done.size;  // before the handler hears of it, so that tests see the budget free
    }
    // The handler runs without the lock, so it may push again or call GetUsed. running_ is still
    // true here, so such a push only appends, and its item starts after this handler has returned.
    done.item.handler->OnComplete(error);
    // Drops the entry's reference to the finished action before the next one starts, so that what
    // the action holds is not kept through the next item's run.
    done.item.action.reset();
    bool more = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Looked up afresh after the handler, which may have pushed more. Clearing running_ under
      // the same lock as the emptiness check means a concurrent push either is seen here or finds
      // the queue idle and starts itself; no item is left stranded.
      more = !items_.empty();
      running_ = more;
    }
    if (more) StartFront();
  }

  std::uint64_t GetUsed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return used_;
  }

 private:
  struct Entry {
    Item item;
    std::uint64_t size = 0;
  };

  void StartFront() {
    // A reference of its own keeps the action alive while Perform is on the stack: a completion
    // from inside Perform, or from another thread, removes the queue's entry before Perform has
    // returned.
    std::shared_ptr<ArchiveServer::Async::Action> action;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      action = items_.front().item.action;
    }
    try {
      (void)action->Perform(*this);
    } catch (const Common::Error& error) {
      // A Common::Error thrown by Perform counts as the item's completion, so its handler hears of
      // it and the queue moves on. An action must therefore not both complete and throw, or the
      // second call would take the next entry off the queue.
      OnComplete(error);
    }
  }

  const std::uint64_t budget_;
  std::mutex mutex_;
  std::deque<Entry> items_;
  std::uint64_t used_ = 0;
  bool running_ = false;
};

// Runs archive tasks one at a time on a thread of its own; a task queued
// later runs before the ones still waiting, as on a session's archive queue.
// Stop drops the waiting tasks, refuses further ones and ends the thread,
// which keeps the queue alive until then.
class TestTaskQueue : public std::enable_shared_from_this<TestTaskQueue> {
 public:
  // Returns false only after Stop; there is no limit on length. While task A runs, pushing B and
  // then C leaves C in front, so the order is A, C, B.
  bool Push(std::shared_ptr<AppBackup::Concurrency::Task> task) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return false;
    tasks_.push_front(std::move(task));
    // The thread starts with the first task, so an unused queue costs none. Its lambda owns the
    // queue, which means the queue must be held by a shared_ptr and that, once started, only Stop
    // ends the thread and lets go of that reference.
    if (!worker_.joinable()) worker_ = std::thread([self = shared_from_this()] { self->Run(); });
    changed_.notify_all();
    return true;
  }
  // May be called repeatedly. The first call takes the thread out of worker_, so a later one finds
  // nothing to join and returns without waiting. Called from another thread, the first call
  // returns only when the running task has finished.
  void Stop() {
    std::thread worker;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Set before the lock is released, so a later Push is refused and cannot start a second
      // thread in the now empty worker_.
      stopped_ = true;
      tasks_.clear();
      worker = std::move(worker_);
      changed_.notify_all();
    }
    if (!worker.joinable()) return;
    // The last owner may be a task running on the worker itself.
    if (worker.get_id() == std::this_thread::get_id()) {
      // A thread cannot join itself; join would throw. Detaching is enough, because the lambda's
      // reference keeps the queue valid until Run sees stopped_ and returns.
      worker.detach();
    } else {
      // Joined with mutex_ released, because Run has to take it to notice stopped_; holding it
      // here would deadlock.
      worker.join();
    }
  }

 private:
  void Run() {
    for (;;) {
      // Declared inside the loop so that the task is released after each round, with mutex_ not
      // held. If that drops the last reference to a session, its destructor calls Stop on this
      // very thread, and Stop needs the mutex.
      std::shared_ptr<AppBackup::Concurrency::Task> task;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return stopped_ || !tasks_.empty(); });
        // Tested before the tasks, so that stopping wins over work still waiting.
        if (stopped_) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      try {
        // Runs without the lock, so a task can push further tasks. A Common::Error ends just this
        // task; an exception of another type would leave the thread function and terminate the
        // process.
        task->Execute();
      } catch (const Common::Error&) {
        // The task's own OnError has seen it.
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::shared_ptr<AppBackup::Concurrency::Task>> tasks_;
  bool stopped_ = false;
  std::thread worker_;
};

// Hands tasks to the queue it shares with the session. Because it owns a reference, it may outlive
// the session; Schedule then returns false, the session's destructor having stopped the queue.
class TestInTaskScheduler final : public InTaskScheduler {
 public:
  explicit TestInTaskScheduler(std::shared_ptr<TestTaskQueue> queue) : queue_(std::move(queue)) {}
  bool Schedule(std::shared_ptr<AppBackup::Concurrency::Task> task) override { return queue_->Push(std::move(task)); }

 private:
  std::shared_ptr<TestTaskQueue> queue_;
};

class TestSession : public Session {
 public:
  TestSession(Credentials credentials, Statistics::Snapshot* statistics,
              std::int32_t accountType = kConsumerAccountType,
              std::shared_ptr<ArchiveServer::DownloadSessionsManager> downloads = nullptr)
      : id_(NewGuid()),
        credentials_(std::move(credentials)),
        statistics_(statistics),
        accountType_(accountType),
        downloads_(std::move(downloads)) {}
  // Without Stop, a started worker would wait forever, as it owns its queue. Stopping here also
  // lets a running task finish before this class's members go, except when the destructor runs on
  // the worker itself. Members of a derived class are destroyed earlier, so a derived class whose
  // tasks use them calls StopTasks in its own destructor.
  ~TestSession() override { tasks_->Stop(); }

  std::string GetId() override { return id_; }
  Credentials GetCredentials() override { return credentials_; }
  Statistics::Snapshot* GetStatistics() override { return statistics_; }
  std::shared_ptr<ArchiveServer::LimitedQueue> GetActionQueue() override { return queue_; }
  std::shared_ptr<ArchiveServer::LimitedQueue> GetArchiveActionQueue(const std::string& archiveId) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // The queue is created on the first request for an id and returned again afterwards. Each
    // archive has its own budget and order, separate from the session's action queue.
    auto& queue = archiveQueues_[archiveId];
    if (!queue) queue = std::make_shared<TestQueue>();
    return queue;
  }

  // A password login's account credentials.
  Backup::Online::Credentials GetAccountCredentials() override {
    Backup::Online::Credentials account;
    account.Login = credentials_.userName;
    account.Password = credentials_.password;
    return account;
  }
  std::int32_t GetUserAccountType() override { return accountType_; }
  std::shared_ptr<ArchiveServer::AccessDataProvider> GetAccessDataProvider() override { return nullptr; }
  Common::UString GetLocalPath() override { return Common::UString(); }

  EncryptedArchiveAccessResult CreateArchive(const Common::UString&, const std::string&,
                                             const Core::Optional<Common::UString>&, std::string&, int,
                                             const std::string&, const std::string&) override {
    ThrowNotSupported("CreateArchive");
  }
  EncryptedArchiveAccessResult AddArchivePassword(const Common::UString&, const Common::UString&, const std::string&,
                                                  const Common::UString&) override {
    ThrowNotSupported("AddArchivePassword");
  }
  EncryptedArchiveAccessResult UnlockArchive(const std::shared_ptr<ArchiveServer::ReadArchiver>&, const std::string&,
                                             const Common::UString&, std::string&) override {
    ThrowNotSupported("UnlockArchive");
  }
  // True for the tokens granted with GrantAccess.
  bool ProlongArchiveAccess(const Common::UString& archiveName, const std::string& passwordId) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Access belongs to the pair of archive and token: a token granted for one archive does not
    // open another. An empty token is refused even if it was granted. Nothing expires, so there is
    // no lifetime to extend.
    return !passwordId.empty() && tokens_.count({archiveName, passwordId}) != 0;
  }
  // The archives that have a read archiver.
  std::vector<Common::UString> ListArchives(const Common::UString&) override {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Common::UString> names;
    // Names come in the map's sorted order, and the folder argument does not filter them. An
    // archive put in only as a read-write archiver is not listed.
    for (const auto& entry : readArchivers_) names.push_back(entry.first);
    return names;
  }
  // Forgets both archivers without calling Close; callers that still hold one keep it alive. An
  // unknown name does nothing. Granted tokens stay, so an archive put in later under the same name
  // accepts them.
  void DeleteArchive(const Common::UString&, const Common::UString& archiveName) override {
    std::lock_guard<std::mutex> lock(mutex_);
    readArchivers_.erase(archiveName);
    readWriteArchivers_.erase(archiveName);
  }
  void DeleteSlice(const Common::UString&, std::uint64_t, const std::string&) override {
    ThrowNotSupported("DeleteSlice");
  }

  // The archiver put in; 0x2A00025 when there is none.
  std::shared_ptr<ArchiveServer::ReadArchiver> GetReadArchiver(const Common::UString& archiveName) override {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = readArchivers_.find(archiveName);
    if (found == readArchivers_.end()) {
      Common::ThrowError(Common::Error(0x2A00025, "Archive file not found", ERROR_LOCATION));
    }
    return found->second;
  }
  std::shared_ptr<ArchiveServer::ReadArchiver> GetUnlockedReadArchiver(const Common::UString& archiveName,
                                                                       const std::string& passwordId,
                                                                       bool& passwordRequired) override {
    // mutex_ is not held here, since GetReadArchiver and ProlongArchiveAccess each lock it
    // themselves. A missing archive throws 0x2A00025 instead of giving null.
    std::shared_ptr<ArchiveServer::ReadArchiver> archiver = GetReadArchiver(archiveName);
    // Without encryption the token is not looked at. An encrypted archive without a granted token
    // gives null and passwordRequired true, which tells a locked archive from an open one.
    passwordRequired = archiver->GetEncryptionAlgorithm() && !ProlongArchiveAccess(archiveName, passwordId);
    return passwordRequired ? nullptr : archiver;
  }
  void CloseReadArchiver(const Common::UString& archiveName, const Common::UString& folder) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // The key is the folder directly followed by the name, with no separator added: folder "docs/"
    // and name "a.bak" remove the archiver put in as "docs/a.bak".
    readArchivers_.erase(folder + archiveName);
  }
  void ClearReadArchivers() override {
    std::lock_guard<std::mutex> lock(mutex_);
    readArchivers_.clear();
  }
  // Keeps an archiver put in; 0x2A00025 when there is none.
  void EnsureWriteArchiverCreated(const Common::UString& archiveName, bool, int) override {
    // Nothing is created: the test has to call PutReadWriteArchiver first. The two unnamed
    // arguments have no effect.
    if (!FindReadWriteArchiver(archiveName)) {
      Common::ThrowError(Common::Error(0x2A00025, "Archive file not found", ERROR_LOCATION));
    }
  }
  std::shared_ptr<ArchiveServer::ReadWriteArchiver> FindReadWriteArchiver(const Common::UString& archiveName) override {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = readWriteArchivers_.find(archiveName);
    return found == readWriteArchivers_.end() ? nullptr : found->second;
  }
  std::shared_ptr<ArchiveServer::ReadWriteArchiver> FindUnlockedReadWriteArchiver(const Common::UString& archiveName,
                                                                                  const std::string& passwordId,
                                                                                  bool& passwordRequired) override {
    passwordRequired = false;
    std::shared_ptr<ArchiveServer::ReadWriteArchiver> archiver = FindReadWriteArchiver(archiveName);
    // Unlike the read archiver lookup, a missing archive is no error: the result is null with
    // passwordRequired false. Callers must check the flag to tell this from a locked archive.
    if (!archiver) return nullptr;
    passwordRequired = archiver->GetEncryptionAlgorithm() && !ProlongArchiveAccess(archiveName, passwordId);
    return passwordRequired ? nullptr : archiver;
  }
  std::map<Common::UString, std::shared_ptr<ArchiveServer::ReadWriteArchiver>> GetReadWriteArchivers() override {
    std::lock_guard<std::mutex> lock(mutex_);
    // A copy of the map, so the caller can walk it without the lock while archivers are added or
    // closed. The archivers themselves are shared.
    return readWriteArchivers_;
  }
  void CloseReadWriteArchiver(const Common::UString& archiveName, bool withCommit) override {
    std::shared_ptr<ArchiveServer::ReadWriteArchiver> archiver = FindReadWriteArchiver(archiveName);
    if (!archiver) return;
    // Close runs without mutex_, so a slow close does not hold up the other methods. Until it
    // returns the archiver can still be found, and if it throws the entry stays in the map.
    archiver->Close(withCommit);
    std::lock_guard<std::mutex> lock(mutex_);
    readWriteArchivers_.erase(archiveName);
  }

  // Through the download sessions manager given at construction (0x2A00003
  // without one).
  std::string CreateDownloadSession(const Common::UString& archiveName, bool showDeleted, std::uint64_t slice,
                                    std::shared_ptr<const std::vector<std::string>> items, const std::string& fileName,
                                    std::shared_ptr<ArchiveServer::Tracer> tracer) override {
    if (!downloads_) ThrowNotSupported("CreateDownloadSession");
    // Throws 0x2A00025 for an unknown archive before an id is made, so a failed call leaves no
    // download session behind.
    std::shared_ptr<ArchiveServer::ReadArchiver> archiver = GetReadArchiver(archiveName);
    std::string id = NewGuid();
    downloads_->CreateNewDownloadSession(id, std::move(archiver), std::move(items), fileName, showDeleted, slice,
                                         std::move(tracer));
    return id;
  }
  std::shared_ptr<ArchiveServer::DownloadSession> GetDownloadSession(const std::string& id) override {
    return downloads_ ? downloads_->GetDownloadSession(id) : nullptr;
  }

  // One task queue serves every archive of the test session.
  void ScheduleArchiveTask(const std::string& archiveId, std::shared_ptr<AppBackup::Concurrency::Task> task) override {
    // Push refuses only once the queue is stopped, so a test gets 0x2A00034 by calling StopTasks
    // first, not by queuing many tasks.
    if (!tasks_->Push(std::move(task))) {
      Common::ThrowError(
          Common::Error(0x2A00034, "Task queue for archive '" + archiveId + "' is full.", ERROR_LOCATION));
    }
  }
  std::unique_ptr<InTaskScheduler> GetInTaskScheduler(const std::string&) override {
    return std::make_unique<TestInTaskScheduler>(tasks_);
  }

  // Test set-up.
  void PutReadArchiver(const Common::UString& archiveName, std::shared_ptr<ArchiveServer::ReadArchiver> archiver) {
    std::lock_guard<std::mutex> lock(mutex_);
    readArchivers_[archiveName] = std::move(archiver);
  }
  void PutReadWriteArchiver(const Common::UString& archiveName,
                            std::shared_ptr<ArchiveServer::ReadWriteArchiver> archiver) {
    std::lock_guard<std::mutex> lock(mutex_);
    readWriteArchivers_[archiveName] = std::move(archiver);
  }
  // Makes `passwordId` an archive access token of the archive.
  void GrantAccess(const Common::UString& archiveName, const std::string& passwordId) {
    std::lock_guard<std::mutex> lock(mutex_);
    tokens_.insert({archiveName, passwordId});
  }
  // Stops the task queue, as a session's shut-down does.
  void StopTasks() { tasks_->Stop(); }

  static std::string NewGuid() {
    Common::Guid guid;
    (void)Common::GenerateGuid(guid, 0);
    return Common::GuidToString(guid);
  }

 protected:
  // Being noreturn, it lets the overrides that return a value end with this call and no return
  // statement.
  [[noreturn]] static void ThrowNotSupported(const char* operation) {
    Common::ThrowError(
        Common::Error(0x2A00003, std::string(operation) + " is not supported by the test session.", ERROR_LOCATION));
  }

 private:
  const std::string id_;
  const Credentials credentials_;
  // Not owned: the test keeps the snapshot alive for as long as the session may hand it out.
  Statistics::Snapshot* const statistics_;
  const std::int32_t accountType_;
  const std::shared_ptr<ArchiveServer::DownloadSessionsManager> downloads_;
  const std::shared_ptr<TestQueue> queue_ = std::make_shared<TestQueue>();
  const std::shared_ptr<TestTaskQueue> tasks_ = std::make_shared<TestTaskQueue>();
  // Guards the four containers below. The members above are const and set at construction, so they
  // are read without it. It is not recursive: a method that holds it must not call another one
  // that locks it.
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<TestQueue>> archiveQueues_;
  std::map<Common::UString, std::shared_ptr<ArchiveServer::ReadArchiver>> readArchivers_;
  std::map<Common::UString, std::shared_ptr<ArchiveServer::ReadWriteArchiver>> readWriteArchivers_;
  std::set<std::pair<Common::UString, std::string>> tokens_;
};

// Sessions by id and by user name and account type. OpenSession opens one
// unless told not to; the key and the storage kind are settable.
class TestSessionManager final : public SessionManager {
 public:
  explicit TestSessionManager(Statistics::Snapshot* statistics) : statistics_(statistics) {}

  // A live session for a password login of `userName` (lower case).
  std::shared_ptr<TestSession> AddSession(const std::string& userName, int accountType = kConsumerAccountType) {
    Credentials credentials;
    credentials.userName = Common::UString(userName.begin(), userName.end());
    return Add(credentials, accountType);
  }
  // Files a session the test made (for instance of a class derived from
  // TestSession) under its id and its user name and account type.
  void AddSession(const std::shared_ptr<Session>& session, int accountType = kConsumerAccountType) {
    std::lock_guard<std::mutex> lock(mutex_);
    byId_[session->GetId()] = session;
    // Filed under the accountType argument, not the session's own GetUserAccountType. A session
    // made with another type needs that type passed here too, or FindSession will not find it
    // under it.
    byUser_[{session->GetCredentials().userName, accountType}] = session;
  }

  std::shared_ptr<Session> OpenSession(const Credentials& credentials, const Common::UString&, int accountType,
                                       const std::shared_ptr<ArchiveServer::Tracer>&) override {
    if (!allowOpen.load()) return nullptr;
    // Makes a new session on each call, even when the user already has one, and keeps the password
    // without comparing it to anything.
    return Add(credentials, accountType);
  }
  std::shared_ptr<Session> FindSession(const Common::UString& userName, int accountType) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // The name is compared as given, with no case folding, and the account type must match too.
    const auto found = byUser_.find({userName, accountType});
    return found == byUser_.end() ? nullptr : found->second;
  }
  std::shared_ptr<Session> GetSessionById(const std::string& id) override {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = byId_.find(id);
    return found == byId_.end() ? nullptr : found->second;
  }
  std::shared_ptr<Session> FindSessionForCredentials(const Credentials& credentials, int accountType) override {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = byUser_.find({credentials.userName, accountType});
    return found == byUser_.end() ? nullptr : found->second;
  }
  // Logins are filed like session ids: the value opens the session.
  std::string OpenLogin(const std::shared_ptr<Session>& session) override {
    const std::string cookie = GenerateGuidString();
    std::lock_guard<std::mutex> lock(mutex_);
    // GetSessionById therefore accepts the cookie as well as the session's id. CloseLogin removes
    // just the cookie's entry, and the session stays reachable by its own id and user name.
    byId_[cookie] = session;
    return cookie;
  }
  void CloseLogin(const std::string& cookie) override {
    std::lock_guard<std::mutex> lock(mutex_);
    byId_.erase(cookie);
  }
  void BindArchiveAccessToken(const std::string& cookie, const std::shared_ptr<Session>&,
                              const std::string& token) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only records the pair, repeats included. It does not grant access; a test that needs the
    // token to work calls GrantAccess on the session.
    bound_.emplace_back(cookie, token);
  }
  // (cookie value, token) of every BindArchiveAccessToken, in order.
  std::vector<std::pair<std::string, std::string>> GetBoundTokens() {
    std::lock_guard<std::mutex> lock(mutex_);
    return bound_;
  }
  bool IsLocalStorage() override { return localStorage.load(); }
  Network::JWT::Key GetJwtKey() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return key_;
  }
  // A test may change these between requests while a worker still answers
  // the previous one.
  Statistics::History& GetStatistics() override { return history_; }
  void SetJwtKey(Network::JWT::Key key) {
    std::lock_guard<std::mutex> lock(mutex_);
    key_ = std::move(key);
  }

  std::size_t GetSessionCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Counts the entries filed by id, which include open logins: one session with one open login
    // counts as 2.
    return byId_.size();
  }

  // Atomic because the test's thread sets these while a worker thread may be reading them, with no
  // lock taken on either side.
  std::atomic<bool> allowOpen{true};
  std::atomic<bool> localStorage{true};

 private:
  std::shared_ptr<TestSession> Add(const Credentials& credentials, int accountType) {
    // No download sessions manager is passed, so CreateDownloadSession on these sessions throws
    // 0x2A00003. A test that needs downloads makes its own TestSession and files it with
    // AddSession.
    auto session = std::make_shared<TestSession>(credentials, statistics_, accountType);
    std::lock_guard<std::mutex> lock(mutex_);
    byId_[session->GetId()] = session;
    // A second session for the same user and account type replaces the first in this map only; the
    // first remains reachable by its id.
    byUser_[{credentials.userName, accountType}] = session;
    return session;
  }

  Statistics::Snapshot* const statistics_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Session>> byId_;
  std::map<std::pair<Common::UString, int>, std::shared_ptr<Session>> byUser_;
  std::vector<std::pair<std::string, std::string>> bound_;
  Network::JWT::Key key_;
  Statistics::History history_;
};

inline std::string Base64Url(const std::string& bytes) {
  // Four characters for each started group of three bytes, plus one for the terminating zero that
  // EVP_EncodeBlock writes. Two bytes need 4 * (4 / 3) + 1 = 5; empty input needs 1.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  // The returned length leaves out the terminating zero, so this cuts it off. Empty input gives 0
  // and an empty string.
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  // JSON Web Tokens use the URL alphabet without padding. The bytes FB FF encode to "+/8=", lose
  // the "=" above and become "-_8" here.
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

// The secret is passed with its length, so it may contain zero bytes.
inline Network::JWT::Key HmacKey(const std::string& secret) {
  return Network::JWT::LoadKeyFromMemory(secret.data(), static_cast<std::int32_t>(secret.size()),
                                         Network::JWT::HmacSecret);
}

// header.payload.signature; `alg` signs with `key` ("none": no signature).
inline std::string MakeToken(const std::string& payload, const std::string& alg, const Network::JWT::Key& key) {
  // alg goes into the JSON as it is, without escaping, so it must not contain quotes or
  // backslashes.
  const std::string header = Base64Url(R"({"alg":")" + alg + R"(","typ":"JWT"})");
  const std::string body = Base64Url(payload);
  Network::JWT::Signature signature;
  // The signature covers the encoded header and body, not the raw JSON. For an unsigned algorithm
  // it stays empty and the key is unused, so the token ends with its second dot. The payload is
  // not parsed, so a test can also sign malformed claims.
  if (!Network::JWT::IsUnsignedAlgorithm(alg)) signature = Network::JWT::GetAlgorithm(alg)->Sign(header, body, key);
  return header + "." + body + "." + Base64Url(std::string(signature.begin(), signature.end()));
}

// Seconds since 1970, `offset` from now, as JSON number text.
inline std::string UnixTime(long offset) { return std::to_string(static_cast<long>(std::time(nullptr)) + offset); }

// The claims of a token for `uid`; `extra` is added as members.
inline std::string Claims(const std::string& uid, const std::string& extra) {
  // extra is written without a leading comma, which is added here only when extra is not empty:
  // "exp":5 turns the end into "tenantId":"t1","exp":5}. Neither argument is escaped, so both must
  // already be valid inside JSON.
  return R"({"uid":")" + uid + R"(","email":"a@b.c","tenantId":"t1")" + (extra.empty() ? "" : "," + extra) + "}";
}

}  // namespace Http::Testing
