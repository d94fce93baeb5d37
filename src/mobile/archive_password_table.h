// The table behind an archive password storage: (archive name, password id)
// -> password, each entry with a one-shot timer on a scheduler that removes
// the entry when its life is over. Single-threaded: the table, its timers and
// the scheduler are used on one thread only (the event loop's), so it needs
// no lock; tests drive it with a scheduler of their own clock.
//
// An entry may hold the archive engine's keys of its password (see
// archive/password_keys.h), so that opening its archive again derives
// nothing; they are let go with the entry, whichever way it goes.
//
// An archive name stays in the table after its last entry went; that is not
// observable through the operations. Destroying the table (or Clear) cancels
// every timer.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "common/non_copyable.h"
#include "concurrency/generic_event_scheduler.h"
#include "mobile/archive_password_storage.h"

namespace Kelvet {
class PasswordKeys;
}

namespace Http {

class ArchivePasswordTable : public Common::NonCopyable {
 public:
  ArchivePasswordTable(ArchiveServer::GenericEventScheduler& scheduler, std::chrono::nanoseconds lifetime);

  // Files or replaces the entry and (re)starts its life. `keys` is the hold on
  // the password's derived keys, kept with the entry (null: none is kept);
  // `tag` is the caller's name for this filing, handed to the keep-alive hook.
  void Add(const Common::UString& archiveName, const std::string& passwordId,
           const ArchivePasswordInformation& information, std::shared_ptr<Kelvet::PasswordKeys> keys = nullptr,
           std::uint64_t tag = 0);
  void Remove(const Common::UString& archiveName, const std::string& passwordId);
  // Removes the password id's entries of every archive.
  void RemoveId(const std::string& passwordId);
  ArchivePasswords Get(const Common::UString& archiveName);
  // Restarts the entry's life; false when there is no such entry.
  bool Prolong(const Common::UString& archiveName, const std::string& passwordId);
  void Clear();

  // Asked when an entry's life is over, before it goes (with the tag it was
  // filed with): true keeps it, its timer stopped, for a Prolong that is on
  // its way (the storage answers a prolongation at once and has the loop
  // restart the timer later).
  using KeepAlive =
      std::function<bool(const Common::UString& archiveName, const std::string& passwordId, std::uint64_t tag)>;
  void SetKeepAlive(KeepAlive keepAlive) { keepAlive_ = std::move(keepAlive); }

 private:
  using Timer = ArchiveServer::Timer;
  struct Entry {
    ArchivePasswordInformation information;
    std::shared_ptr<Kelvet::PasswordKeys> keys;
    std::unique_ptr<Timer> timer;
    std::uint64_t tag = 0;
  };

  // The timer's callback: removes the entry.
  void Expire(const Common::UString& archiveName, const std::string& passwordId);

  ArchiveServer::GenericEventScheduler& scheduler_;
  const std::chrono::nanoseconds lifetime_;
  std::map<Common::UString, std::map<std::string, Entry>> table_;
  KeepAlive keepAlive_;
  // The timer of the entry that expired last.
  std::unique_ptr<Timer> expiredTimer_;
};

}  // namespace Http
