#include "mobile/archive_password_storage.h"

#include <exception>
#include <utility>

#include "archive/password_keys.h"
#include "common/event.h"
#include "concurrency/event_loop.h"
#include "mobile/archive_password_table.h"

namespace Http {
namespace {

class ArchivePasswordStorageImpl final : public ArchivePasswordStorage {
 public:
  ArchivePasswordStorageImpl(std::shared_ptr<EventLoop> loop, std::chrono::nanoseconds lifetime)
      : loop_(std::move(loop)), table_(std::make_unique<ArchivePasswordTable>(loop_->GetScheduler(), lifetime)) {}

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
    loop_->Post([table = table_.get(), archiveName, passwordId, information, keys = std::move(keys)] {
      table->Add(archiveName, passwordId, information, keys);
    });
  }

  void RemovePassword(const Common::UString& archiveName, const std::string& passwordId) override {
    loop_->Post([table = table_.get(), archiveName, passwordId] { table->Remove(archiveName, passwordId); });
  }

  void RemovePasswordId(const std::string& passwordId) override {
    loop_->Post([table = table_.get(), passwordId] { table->RemoveId(passwordId); });
  }

  ArchivePasswords GetPasswords(const Common::UString& archiveName) override {
    ArchivePasswords passwords;
    RunAndWait([&] { passwords = table_->Get(archiveName); });
    return passwords;
  }

  bool ProlongPasswordLife(const Common::UString& archiveName, const std::string& passwordId) override {
    bool prolonged = false;
    RunAndWait([&] { prolonged = table_->Prolong(archiveName, passwordId); });
    return prolonged;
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

  const std::shared_ptr<EventLoop> loop_;
  // Used on the loop thread only; released there.
  std::unique_ptr<ArchivePasswordTable> table_;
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
