#include "mobile/archive_password_storage.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <map>
#include <utility>

#include "archive/password_keys.h"
#include "common/event.h"
#include "common/mutex.h"
#include "concurrency/event_loop.h"
#include "mobile/archive_password_table.h"

namespace Http {
namespace {

class ArchivePasswordStorageImpl final : public ArchivePasswordStorage {
 public:
  ArchivePasswordStorageImpl(std::shared_ptr<EventLoop> loop, std::chrono::nanoseconds lifetime)
      : loop_(std::move(loop)), table_(std::make_unique<ArchivePasswordTable>(loop_->GetScheduler(), lifetime)) {
    table_->SetKeepAlive([this](const Common::UString& archiveName, const std::string& passwordId,
                                std::uint64_t generation) { return KeepAlive(archiveName, passwordId, generation); });
  }

  // The loop runs closures in posting order: once this one has run, every
  // closure of this storage has, and no timer of it is left.
  ~ArchivePasswordStorageImpl() override {
    RunAndWait([this] { table_.reset(); });
  }

  void AddPassword(const Common::UString& archiveName, const std::string& passwordId,
                   const ArchivePasswordInformation& information) override {
    // The keys are held before this returns: the handle that has just
    // unlocked with the password may close before the loop files it.
    std::shared_ptr<Kelvet::PasswordKeys> keys =
        ArchiveServer::HoldPasswordKeys(information.LibraryPasswordId, information.Password);
    std::uint64_t generation;
    {
      Common::MutexLock lock(knownMutex_);
      generation = known_.try_emplace(Key{archiveName, passwordId}, Known{generations_ + 1}).first->second.generation;
      generations_ = std::max(generations_, generation);
    }
    loop_->Post([table = table_.get(), archiveName, passwordId, information, keys = std::move(keys), generation] {
      table->Add(archiveName, passwordId, information, keys, generation);
    });
  }

  void RemovePassword(const Common::UString& archiveName, const std::string& passwordId) override {
    {
      Common::MutexLock lock(knownMutex_);
      known_.erase(Key{archiveName, passwordId});
    }
    loop_->Post([table = table_.get(), archiveName, passwordId] { table->Remove(archiveName, passwordId); });
  }

  void RemovePasswordId(const std::string& passwordId) override {
    {
      Common::MutexLock lock(knownMutex_);
      std::erase_if(known_, [&](const auto& known) { return known.first.second == passwordId; });
    }
    loop_->Post([table = table_.get(), passwordId] { table->RemoveId(passwordId); });
  }

  ArchivePasswords GetPasswords(const Common::UString& archiveName) override {
    ArchivePasswords passwords;
    RunAndWait([&] { passwords = table_->Get(archiveName); });
    return passwords;
  }

  // Answered here, without waiting for the loop: a known password is stored
  // (whatever the loop has yet to do), and its timer is restarted by a
  // closure posted to the loop; until that has run, KeepAlive keeps the
  // password from expiring.
  bool ProlongPasswordLife(const Common::UString& archiveName, const std::string& passwordId) override {
    std::uint64_t generation;
    {
      Common::MutexLock lock(knownMutex_);
      auto known = known_.find(Key{archiveName, passwordId});
      if (known == known_.end()) return false;
      ++known->second.pendingProlongs;
      generation = known->second.generation;
    }
    loop_->Post([this, table = table_.get(), archiveName, passwordId, generation] {
      table->Prolong(archiveName, passwordId);
      Common::MutexLock lock(knownMutex_);
      auto known = known_.find(Key{archiveName, passwordId});
      if (known != known_.end() && known->second.generation == generation) --known->second.pendingProlongs;
    });
    return true;
  }

 private:
  // Runs `work` on the loop thread and waits for it; what it throws there
  // (allocation failure) is thrown here. The closure touches only what the
  // caller keeps on its stack until the event is set.
  template <typename Work>
  void RunAndWait(Work work) {
    Common::Event done(false, false);
    std::exception_ptr failure;
    loop_->Post([&work, &done, &failure] {
      try {
        work();
      } catch (...) {
        failure = std::current_exception();
      }
      done.Set();
    });
    done.Wait();
    if (failure) std::rethrow_exception(failure);
  }

  // On the loop, when the life of a password filed as `generation` is over:
  // it stays while a prolongation is on its way; else this side forgets it
  // too (unless it was filed anew since).
  bool KeepAlive(const Common::UString& archiveName, const std::string& passwordId, std::uint64_t generation) {
    Common::MutexLock lock(knownMutex_);
    auto known = known_.find(Key{archiveName, passwordId});
    if (known == known_.end() || known->second.generation != generation) return false;
    if (known->second.pendingProlongs > 0) return true;
    known_.erase(known);
    return false;
  }

  // The passwords stored as the callers see them, at once: filed by
  // AddPassword, dropped by the removals and by expiry. A password filed
  // anew (after it went) is another generation, so that a late prolongation
  // of the one before does not count for it.
  using Key = std::pair<Common::UString, std::string>;
  struct Known {
    std::uint64_t generation;
    int pendingProlongs = 0;  // posted to the loop, not run yet
  };

  const std::shared_ptr<EventLoop> loop_;
  // Used on the loop thread only; released there.
  std::unique_ptr<ArchivePasswordTable> table_;
  Common::Mutex knownMutex_;
  std::map<Key, Known> known_ GUARDED_BY(knownMutex_);
  std::uint64_t generations_ GUARDED_BY(knownMutex_) = 0;
};

class ArchivePasswordManagerImpl final : public ArchivePasswordManager {
 public:
  ArchivePasswordManagerImpl(std::shared_ptr<EventLoop> loop, std::chrono::nanoseconds lifetime)
      : loop_(std::move(loop)), lifetime_(lifetime) {}

  std::shared_ptr<ArchivePasswordStorage> CreateStorage() override {
    return std::make_shared<ArchivePasswordStorageImpl>(loop_, lifetime_);
  }

 private:
  const std::shared_ptr<EventLoop> loop_;
  const std::chrono::nanoseconds lifetime_;
};

}  // namespace

std::shared_ptr<ArchivePasswordManager> CreateArchivePasswordManager(std::shared_ptr<EventLoop> loop,
                                                                     std::chrono::nanoseconds lifetime) {
  return std::make_shared<ArchivePasswordManagerImpl>(std::move(loop), lifetime);
}

}  // namespace Http
