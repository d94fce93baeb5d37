#include "platform/kelvet/idle_connections.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <list>
#include <vector>

#include "platform/kelvet/db.h"
#include "platform/kelvet/vfs.h"
#include "platform/thread_safety.h"

namespace Kelvet::IdleConnections {
namespace {

struct Kept {
  std::string path;
  ConnectionKind kind;
  FileIdentity identity;
  pid_t process;
  uint64_t keptMs;
  std::unique_ptr<Db> db;
};

uint64_t SteadyMs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

class Pool {
 public:
  std::unique_ptr<Db> Take(const std::string& path, ConnectionKind kind, const FileIdentity& identity) {
    std::vector<std::unique_ptr<Db>> closing;  // closed after the lock is let go
    std::unique_ptr<Db> found;
    Platform::MutexLock lock(mutex_);
    DropOutgrown(closing);
    // The newest first: it has the warmest statements.
    for (auto it = kept_.begin(); it != kept_.end();) {
      if (it->path != path || it->kind != kind) {
        ++it;
        continue;
      }
      if (it->identity != identity || found) {
        closing.push_back(std::move(it->db));
      } else {
        found = std::move(it->db);
      }
      it = kept_.erase(it);
    }
    return found;
  }

  void Keep(std::string path, ConnectionKind kind, std::unique_ptr<Db> db) {
    std::vector<std::unique_ptr<Db>> closing;
    if (!db) return;
    FileIdentity identity;
    if (!db->Quiet() || !MainFileIdentity(db->Handle(), identity)) return;  // closed here
    db->ReleaseMemory();
    Platform::MutexLock lock(mutex_);
    kept_.push_front(Kept{std::move(path), kind, identity, ::getpid(), SteadyMs(), std::move(db)});
    DropOutgrown(closing);
  }

  void Forget(const std::string& path) {
    std::vector<std::unique_ptr<Db>> closing;
    Platform::MutexLock lock(mutex_);
    for (auto it = kept_.begin(); it != kept_.end();) {
      if (it->path == path) {
        closing.push_back(std::move(it->db));
        it = kept_.erase(it);
      } else {
        ++it;
      }
    }
  }

  size_t Count(const std::string& path) {
    Platform::MutexLock lock(mutex_);
    return static_cast<size_t>(
        std::count_if(kept_.begin(), kept_.end(), [&](const Kept& k) { return k.path == path; }));
  }

 private:
  // Moves out what is over the bounds. The connections of a parent process
  // (this is a forked child) are let go unclosed: closing them here would
  // drop this process's locks on their files.
  void DropOutgrown(std::vector<std::unique_ptr<Db>>& closing) REQUIRES(mutex_) {
    const pid_t self = ::getpid();
    const uint64_t now = SteadyMs();
    size_t index = 0;
    for (auto it = kept_.begin(); it != kept_.end(); ++index) {
      if (it->process != self) {
        (void)it->db.release();
      } else if (index >= kMaxIdle || now - it->keptMs > kMaxIdleMs) {
        closing.push_back(std::move(it->db));
      } else {
        ++it;
        continue;
      }
      it = kept_.erase(it);
    }
  }

  Platform::Mutex mutex_;
  std::list<Kept> kept_ GUARDED_BY(mutex_);  // the newest first
};

// Never destroyed: connections still kept at exit are let go with the
// process, after whatever their closing would need is gone.
Pool& ThePool() {
  static Pool* pool = new Pool;
  return *pool;
}

}  // namespace

std::unique_ptr<Db> Take(const std::string& path, ConnectionKind kind, const FileIdentity& identity) {
  return ThePool().Take(path, kind, identity);
}

void Keep(const std::string& path, ConnectionKind kind, std::unique_ptr<Db> db) {
  ThePool().Keep(path, kind, std::move(db));
}

void Forget(const std::string& path) { ThePool().Forget(path); }

size_t Count(const std::string& path) { return ThePool().Count(path); }

}  // namespace Kelvet::IdleConnections
