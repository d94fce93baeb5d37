#include "platform/kelvet/journal_probes.h"

#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "platform/thread_safety.h"

namespace Kelvet {

JournalProbe::JournalProbe(int fd, const struct stat& st) : fd_(fd), dev_(st.st_dev), ino_(st.st_ino) {}

JournalProbe::~JournalProbe() { ::close(fd_); }

namespace {

// SQLite names a database's rollback journal after the database file.
constexpr std::string_view kJournalSuffix = "-journal";

class KeptJournals final : public JournalProbes {
 public:
  void Opened(const char* db) override {
    Platform::MutexLock lock(mutex_);
    ++kept_[std::string(db).append(kJournalSuffix)].connections;
  }

  void Closed(const char* db) override {
    const std::string journal = std::string(db).append(kJournalSuffix);
    std::shared_ptr<const JournalProbe> last;  // closed outside the lock
    Platform::MutexLock lock(mutex_);
    auto it = kept_.find(journal);
    if (it == kept_.end() || --it->second.connections > 0) return;
    last = std::move(it->second.probe);
    kept_.erase(it);
  }

  std::shared_ptr<const JournalProbe> Find(const char* journal) override {
    // The path is looked at now, as an open would: a descriptor of the file
    // it named before is never read.
    struct stat now {};
    if (::stat(journal, &now) != 0 || !S_ISREG(now.st_mode)) return nullptr;
    std::shared_ptr<const JournalProbe> replaced;  // closed outside the lock
    Platform::MutexLock lock(mutex_);
    auto it = kept_.find(std::string_view(journal));
    if (it == kept_.end()) return nullptr;
    Entry& entry = it->second;
    if (entry.probe && entry.probe->Names(now)) return entry.probe;
    const int fd = ::open(journal, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    // What the descriptor names, should the path have changed since the stat.
    struct stat opened {};
    if (::fstat(fd, &opened) != 0) {
      ::close(fd);
      return nullptr;
    }
    replaced = std::exchange(entry.probe, std::make_shared<const JournalProbe>(fd, opened));
    return entry.probe;
  }

 private:
  struct Entry {
    int connections = 0;
    std::shared_ptr<const JournalProbe> probe;  // null until the first look
  };
  Platform::Mutex mutex_;
  // By journal path; bounded by the database files open at once.
  std::map<std::string, Entry, std::less<>> kept_ GUARDED_BY(mutex_);
};

}  // namespace

JournalProbes& TheJournalProbes() {
  static auto* const probes = new KeptJournals();
  return *probes;
}

}  // namespace Kelvet
