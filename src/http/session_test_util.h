// For tests: a session manager, sessions and action queues that keep
// everything in memory, and signed JSON Web Tokens.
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
#include <string>
#include <vector>

#include "common/guid.h"
#include "http/request_utils.h"
#include "http/session.h"
#include "net/jwt.h"

namespace Http::Testing {

// Keeps every completion; Wait blocks until the first one.
class RecordingHandler final : public Async::ActionHandler {
 public:
  void OnComplete(Common::Error error) override {
    std::lock_guard<std::mutex> lock(mutex_);
    errors_.push_back(std::move(error));
    changed_.notify_all();
  }
  // The first completion's error; fails the test when none comes in 20 s.
  Common::Error Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::seconds(20), [&] { return !errors_.empty(); })) {
      ADD_FAILURE() << "no completion";
      return Common::Error(1, "no completion", ERROR_LOCATION);
    }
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

  bool Push(Item item, std::uint64_t size) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (used_ + size > budget_) return false;
      used_ += size;
      items_.push_back({std::move(item), size});
      if (running_) return true;
      running_ = true;
    }
    StartFront();
    return true;
  }

  // The completion of the running item.
  void OnComplete(Common::Error error) override {
    Entry done;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done = std::move(items_.front());
      items_.pop_front();
      used_ -= done.size;  // before the handler hears of it, so that tests see the budget free
    }
    done.item.handler->OnComplete(error);
    done.item.action.reset();
    bool more = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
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
    std::shared_ptr<ArchiveServer::Async::Action> action;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      action = items_.front().item.action;
    }
    try {
      (void)action->Perform(*this);
    } catch (const Common::Error& error) {
      OnComplete(error);
    }
  }

  const std::uint64_t budget_;
  std::mutex mutex_;
  std::deque<Entry> items_;
  std::uint64_t used_ = 0;
  bool running_ = false;
};

class TestSession final : public Session {
 public:
  TestSession(Credentials credentials, Statistics::Snapshot* statistics)
      : id_(NewGuid()), credentials_(std::move(credentials)), statistics_(statistics) {}

  std::string GetId() override { return id_; }
  Credentials GetCredentials() override { return credentials_; }
  Statistics::Snapshot* GetStatistics() override { return statistics_; }
  std::shared_ptr<ArchiveServer::LimitedQueue> GetActionQueue() override { return queue_; }
  std::shared_ptr<ArchiveServer::LimitedQueue> GetArchiveActionQueue(const std::string& archiveId) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto& queue = archiveQueues_[archiveId];
    if (!queue) queue = std::make_shared<TestQueue>();
    return queue;
  }

  static std::string NewGuid() {
    Common::Guid guid;
    (void)Common::GenerateGuid(guid, 0);
    return Common::GuidToString(guid);
  }

 private:
  const std::string id_;
  const Credentials credentials_;
  Statistics::Snapshot* const statistics_;
  const std::shared_ptr<TestQueue> queue_ = std::make_shared<TestQueue>();
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<TestQueue>> archiveQueues_;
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

  std::shared_ptr<Session> OpenSession(const Credentials& credentials, const Common::UString&, int accountType,
                                       const std::shared_ptr<ArchiveServer::Tracer>&) override {
    if (!allowOpen.load()) return nullptr;
    return Add(credentials, accountType);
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
  bool IsLocalStorage() override { return localStorage.load(); }
  Network::JWT::Key GetJwtKey() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return key_;
  }
  // A test may change these between requests while a worker still answers
  // the previous one.
  void SetJwtKey(Network::JWT::Key key) {
    std::lock_guard<std::mutex> lock(mutex_);
    key_ = std::move(key);
  }

  std::size_t GetSessionCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return byId_.size();
  }

  std::atomic<bool> allowOpen{true};
  std::atomic<bool> localStorage{true};

 private:
  std::shared_ptr<TestSession> Add(const Credentials& credentials, int accountType) {
    auto session = std::make_shared<TestSession>(credentials, statistics_);
    std::lock_guard<std::mutex> lock(mutex_);
    byId_[session->GetId()] = session;
    byUser_[{credentials.userName, accountType}] = session;
    return session;
  }

  Statistics::Snapshot* const statistics_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<TestSession>> byId_;
  std::map<std::pair<Common::UString, int>, std::shared_ptr<TestSession>> byUser_;
  Network::JWT::Key key_;
};

inline std::string Base64Url(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

inline Network::JWT::Key HmacKey(const std::string& secret) {
  return Network::JWT::LoadKeyFromMemory(secret.data(), static_cast<std::int32_t>(secret.size()),
                                         Network::JWT::HmacSecret);
}

// header.payload.signature; `alg` signs with `key` ("none": no signature).
inline std::string MakeToken(const std::string& payload, const std::string& alg, const Network::JWT::Key& key) {
  const std::string header = Base64Url(R"({"alg":")" + alg + R"(","typ":"JWT"})");
  const std::string body = Base64Url(payload);
  Network::JWT::Signature signature;
  if (!Network::JWT::IsUnsignedAlgorithm(alg)) signature = Network::JWT::GetAlgorithm(alg)->Sign(header, body, key);
  return header + "." + body + "." + Base64Url(std::string(signature.begin(), signature.end()));
}

// Seconds since 1970, `offset` from now, as JSON number text.
inline std::string UnixTime(long offset) { return std::to_string(static_cast<long>(std::time(nullptr)) + offset); }

// The claims of a token for `uid`; `extra` is added as members.
inline std::string Claims(const std::string& uid, const std::string& extra) {
  return R"({"uid":")" + uid + R"(","email":"a@b.c","tenantId":"t1")" + (extra.empty() ? "" : "," + extra) + "}";
}

}  // namespace Http::Testing
