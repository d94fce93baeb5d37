// Directory change notification by polling modification times.
#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>

#include "common/date_time.h"
#include "common/safe_assert.h"
#include "common/thread.h"
#include "file/memory_file.h"
#include "file/posix_dir.h"

// One watched directory; guarded by the service mutex.
struct NotificationEntry {
  // A copy, so the polling thread does not depend on the posix_dir that owns the watch.
  std::string path;
  NotificationListener* listener = nullptr;
  // Last seen modification time: (0, -1) not seen yet, (0, -2) not examinable.
  std::int64_t seenSeconds = 0;
  std::int64_t seenNanoseconds = -1;
  bool queued = false;
  // 1 for the owning directory, +1 while a notification is delivered.
  int useCount = 1;
  NotificationEntry* next = nullptr;
  NotificationEntry* previous = nullptr;
};

// Spreads the looks so that up to ten directories are each seen about once a second: 1 gives 1000
// ms, 3 give 333 ms. From ten on the wait stays at 100 ms and the round grows instead: 20
// directories take about 2 s.
unsigned NotificationWaitMs(unsigned count) { return std::max(100u, count ? 1000u / count : 1000u); }

// One thread polls all armed directories, which form a ring through next and previous. A change
// takes the entry out of the ring before its listener is told, so it fires once until Resume or
// Enable queues it again. The mutex guards the ring, the entries and the thread pointer, and is
// not held while a listener runs.
class NotificationService {
 public:
  static NotificationService& Instance() {
    // Never destroyed: the exit handler stops the thread, and directories
    // may still be destroyed after it.
    static NotificationService* service = new NotificationService;
    return *service;
  }

  // A listener starts the watch, or replaces the old listener and re-arms the watch; the last seen
  // time stays, so no change is lost. Null gives up this directory's use of the entry.
  void Enable(posix_dir& directory, NotificationListener* listener) {
    NotificationListener* released = nullptr;
    pthread_mutex_lock(&mutex_);
    if (listener) {
      if (!directory.notification_) {
        if (!thread_) {
          // The new thread first waits for the mutex held here, so it finds the entry already
          // queued.
          thread_ = std::make_unique<Common::Thread>(&NotificationService::Run, this);
          if (thread_->GetId() == Common::ThreadId{}) {
            thread_.reset();
            pthread_mutex_unlock(&mutex_);
            directory.SetFileError(FileErrors::kOpenError, ERROR_LOCATION_AT("EnableNotification", 1118));
            return;
          }
        }
        auto* entry = new NotificationEntry;
        entry->path = directory.path_;
        directory.notification_ = entry;
      }
      NotificationEntry* entry = directory.notification_;
      // The new reference is taken before the old one is dropped, so setting the same listener
      // again cannot dispose of it.
      AddRefListener(listener);
      released = entry->listener;
      entry->listener = listener;
      Enqueue(entry);
    } else if (NotificationEntry* entry = directory.notification_) {
      // While a notification is being delivered the count is 2, so the entry outlives its owner
      // and goes with the last use.
      if (--entry->useCount == 0) {
        if (entry->queued) Dequeue(entry);
        released = entry->listener;
        delete entry;
      }
      directory.notification_ = nullptr;
    }
    pthread_mutex_unlock(&mutex_);
    // Outside the lock: disposing of a listener may call back into the service.
    if (released) ReleaseListener(released);
    directory.ResetLastError();
  }

  // Does nothing without a watch or when it is already queued. The seen time is kept, so a change
  // made while the watch was not armed fires at the next look.
  void Resume(posix_dir& directory) {
    pthread_mutex_lock(&mutex_);
    if (directory.notification_) Enqueue(directory.notification_);
    pthread_mutex_unlock(&mutex_);
  }

  std::uint64_t Looks() const { return looks_.load(); }

  // In a child made by fork the thread does not exist: forget it (and the
  // watches of the parent) so that exit does not wait for it.
  void ForgetAfterFork() {
    // The parent's thread may have held the mutex at the moment of the fork; the copy in the child
    // would then stay locked for good.
    pthread_mutex_init(&mutex_, nullptr);
    pthread_cond_init(&condition_, nullptr);
    // Drops the pointer without running the destructor of the thread object.
    static_cast<void>(thread_.release());
    current_ = nullptr;
    count_ = 0;
  }

  // At process exit: stop and join the thread.
  void Stop() {
    pthread_mutex_lock(&mutex_);
    if (!thread_) {
      pthread_mutex_unlock(&mutex_);
      return;
    }
    // Watches still queued at exit are reported, but stopping goes on.
    if (current_ != nullptr) Common::SafeAssertFailed("CurrentNotification == 0", __FILE__, __LINE__);
    if (count_ != 0) Common::SafeAssertFailed("NotificationCount == 0", __FILE__, __LINE__);
    stop_ = true;
    std::unique_ptr<Common::Thread> thread = std::move(thread_);
    pthread_cond_signal(&condition_);
    pthread_mutex_unlock(&mutex_);
    // Joined without the mutex, which the loop needs in order to see stop_ and leave. A listener
    // still running is waited for.
    thread->Wait();
  }

 private:
  NotificationService() = default;

  void Enqueue(NotificationEntry* entry) {
    if (entry->queued) return;
    ++count_;
    entry->queued = true;
    if (!current_) {
      entry->next = entry->previous = entry;
      current_ = entry;
      // Only an empty ring leaves the thread in a wait without a deadline, so only the first entry
      // has to wake it.
      pthread_cond_signal(&condition_);
    } else {
      // The loop walks along previous, so a place just after current_ in next order is the last to
      // be reached in the round.
      entry->previous = current_;
      entry->next = current_->next;
      current_->next->previous = entry;
      current_->next = entry;
    }
  }

  void Dequeue(NotificationEntry* entry) {
    --count_;
    entry->queued = false;
    if (entry->next == entry) {
      current_ = nullptr;
    } else {
      entry->previous->next = entry->next;
      entry->next->previous = entry->previous;
      // Keeps current_ on a live entry, at the one the loop would visit after the removed one.
      if (current_ == entry) current_ = entry->previous;
    }
    entry->next = entry->previous = nullptr;
  }

  static std::int32_t Run(void* argument) {
    static_cast<NotificationService*>(argument)->Loop();
    return 0;
  }

  // Sleeps until the deadline on the wall clock, or until signalled.
  void WaitUntil(std::int64_t deadlineMs) {
    struct timespec deadline {};
    deadline.tv_sec = deadlineMs / 1000;
    // The remainder keeps tv_nsec below one second: 1999 ms becomes 1 s and 999000000 ns.
    deadline.tv_nsec = (deadlineMs % 1000) * 1000000;
    pthread_cond_timedwait(&condition_, &mutex_, &deadline);
  }

  void Loop() {
    pthread_mutex_lock(&mutex_);
    for (;;) {
      if (stop_) break;
      if (!current_) {
        pthread_cond_wait(&condition_, &mutex_);
        continue;
      }
      NotificationEntry* entry = current_;
      // Moves on before the look, so the next round takes the next entry even if this one leaves
      // the ring.
      current_ = entry->previous;
      struct stat st {};
      // Stays (0, -2) if stat fails, so a directory that vanishes or comes back counts as a
      // change.
      std::int64_t seconds = 0, nanoseconds = -2;
      if (::stat(entry->path.c_str(), &st) == 0) {
        seconds = st.st_mtim.tv_sec;
        nanoseconds = st.st_mtim.tv_nsec;
      }
      ++looks_;
      const bool same = seconds == entry->seenSeconds && nanoseconds == entry->seenNanoseconds;
      // The first look only records the time, as there is nothing yet to compare it with.
      const bool first = entry->seenSeconds == 0 && entry->seenNanoseconds == -1;
      if (!same) {
        entry->seenSeconds = seconds;
        entry->seenNanoseconds = nanoseconds;
      }
      if (!same && !first) {
        if (entry->queued) Dequeue(entry);
        // The listener gets a directory object of its own, as the owner may be destroyed
        // meanwhile. Sharing the entry lets ResumeNotification on it re-arm the real watch.
        auto temporary = std::make_unique<posix_dir>(entry->path);
        temporary->notification_ = entry;
        ++entry->useCount;
        NotificationListener* listener = entry->listener;
        // Another thread may replace the entry's listener once the mutex is free, so the delivery
        // holds its own reference.
        AddRefListener(listener);
        pthread_mutex_unlock(&mutex_);
        listener->Notify(temporary.get());
        ReleaseListener(listener);
        temporary.reset();
        pthread_mutex_lock(&mutex_);
        // Everything may have changed while the mutex was free: the process may be stopping, or
        // the ring may be empty, which calls for the open-ended wait above. The entry itself may
        // be gone and is not used again.
        if (stop_) break;
        if (!current_) continue;
      }
      WaitUntil(GetSystemTimeMs() + NotificationWaitMs(count_));
    }
    pthread_mutex_unlock(&mutex_);
  }

  pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t condition_ = PTHREAD_COND_INITIALIZER;
  bool stop_ = false;
  std::unique_ptr<Common::Thread> thread_;
  NotificationEntry* current_ = nullptr;
  std::uint32_t count_ = 0;
  std::atomic<std::uint64_t> looks_{0};
};

namespace {

// Registered while the program starts, so it runs after main returns.
const int g_exitHandler = [] {
  pthread_atfork(nullptr, nullptr, [] { NotificationService::Instance().ForgetAfterFork(); });
  return std::atexit([] { NotificationService::Instance().Stop(); });
}();

}  // namespace

void posix_dir::EnableNotification(NotificationListener* listener) {
  NotificationService::Instance().Enable(*this, listener);
}

void posix_dir::ResumeNotification() { NotificationService::Instance().Resume(*this); }

std::uint64_t NotificationLookCount() { return NotificationService::Instance().Looks(); }
