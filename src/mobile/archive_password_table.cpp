/*
 * Keeps entries in a map of archive names to maps of password ids, where each entry owns the timer
 * that ends its life. Add and Prolong start that timer; when it fires, Expire looks the entry up
 * again by name and id and lets the keep-alive hook decide whether it stays. Removing an entry
 * destroys its timer with it, so a timer's callback does not outlive its entry's place in the
 * table, apart from the one that is just expiring it.
 */
#include "mobile/archive_password_table.h"

#include <utility>

namespace Http {

ArchivePasswordTable::ArchivePasswordTable(ArchiveServer::GenericEventScheduler& scheduler,
                                           std::chrono::nanoseconds lifetime)
    : scheduler_(scheduler), lifetime_(lifetime) {}

void ArchivePasswordTable::Add(const Common::UString& archiveName, const std::string& passwordId,
                               const ArchivePasswordInformation& information,
                               std::shared_ptr<Kelvet::PasswordKeys> keys, std::uint64_t tag) {
  // Creates the archive's map and the entry when missing. An existing entry is reused in place, so
  // each field is assigned anew below and nothing of the old password is left.
  Entry& entry = table_[archiveName][passwordId];
  entry.information = information;
  entry.keys = std::move(keys);
  entry.tag = tag;
  // The new timer replaces (and so cancels) the previous one.
  entry.timer = std::make_unique<Timer>(
      scheduler_,
      [this, archiveName, passwordId](ArchiveServer::GenericEventScheduler::TimePoint) {
        Expire(archiveName, passwordId);
      },
      lifetime_);
  entry.timer->Start();
}

void ArchivePasswordTable::Remove(const Common::UString& archiveName, const std::string& passwordId) {
  // Looks up with find, as operator[] would file an empty map under an unknown name.
  auto archive = table_.find(archiveName);
  if (archive != table_.end()) archive->second.erase(passwordId);
}

void ArchivePasswordTable::RemoveId(const std::string& passwordId) {
  for (auto& [archiveName, entries] : table_) entries.erase(passwordId);
}

ArchivePasswords ArchivePasswordTable::Get(const Common::UString& archiveName) {
  ArchivePasswords passwords;
  auto archive = table_.find(archiveName);
  if (archive == table_.end()) return passwords;
  for (const auto& [passwordId, entry] : archive->second) passwords.emplace(passwordId, entry.information);
  return passwords;
}

bool ArchivePasswordTable::Prolong(const Common::UString& archiveName, const std::string& passwordId) {
  auto archive = table_.find(archiveName);
  if (archive == table_.end()) return false;
  auto entry = archive->second.find(passwordId);
  if (entry == archive->second.end()) return false;
  entry->second.timer->Start();
  return true;
}

void ArchivePasswordTable::Clear() {
  table_.clear();
  expiredTimer_.reset();
}

void ArchivePasswordTable::Expire(const Common::UString& archiveName, const std::string& passwordId) {
  auto archive = table_.find(archiveName);
  if (archive == table_.end()) return;
  auto entry = archive->second.find(passwordId);
  if (entry == archive->second.end()) return;
  // Without a hook the entry simply goes. When the hook keeps it, nothing here restarts the timer,
  // so only a later Prolong or Add gives the entry an end again.
  if (keepAlive_ && keepAlive_(archiveName, passwordId, entry->second.tag)) return;
  // The timer is running this callback: it stays until the next one fires
  // (by then this call has returned) or the table goes.
  expiredTimer_ = std::move(entry->second.timer);
  archive->second.erase(entry);
}

}  // namespace Http
