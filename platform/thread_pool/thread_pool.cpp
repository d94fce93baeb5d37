/*
 * Runs each requested entry function on a POSIX thread of its own and lets the handle's owner wait
 * for it, read its result and collect errors. Both sides work on one reference-counted
 * ThreadPoolThread, whose lock guards its data. Creation fills it in before the new thread may
 * read it; the thread stores its result and signals `ended`; a wait then joins it, or closing
 * detaches it. A thread that waits for itself gets a serialised error on the handle instead, where
 * ThreadPoolReadError collects it.
 */
#include "platform/thread_pool/thread_pool.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <vector>

#include "platform/blocked_signals.h"
#include "platform/thread_safety.h"

struct ThreadPoolThread {
  std::atomic<int> references{2};  // the owner's and the running thread's
  Platform::Mutex lock;
  Platform::CondVar ended;
  ThreadPoolEntry entry GUARDED_BY(lock) = nullptr;
  void* argument GUARDED_BY(lock) = nullptr;
  int priority GUARDED_BY(lock) = kThreadPoolPriorityNormal;
  pthread_t id GUARDED_BY(lock){};
  // -1 until the entry returns; since an entry may itself return -1, only `finished` tells the two
  // apart.
  int exitCode GUARDED_BY(lock) = -1;
  bool finished GUARDED_BY(lock) = false;
  bool joined GUARDED_BY(lock) = false;  // joined or detached: the POSIX thread needs nothing more
  std::vector<unsigned char> pendingError GUARDED_BY(lock);
};

namespace {

// Call it with the lock let go, since the last share dropped destroys the mutex along with the
// rest.
void Release(ThreadPoolThread* thread) {
  if (thread->references.fetch_sub(1, std::memory_order_acq_rel) == 1) delete thread;
}

// The version-1 serialised form of one POSIX error record (code 0xFFF1, the
// C library's message, the number field "code" and the source location),
// readable by the system's error deserialiser.
class ErrorWriter {
 public:
  static std::vector<unsigned char> PosixError(int errorNumber, const char* function, std::uint64_t line) {
    ErrorWriter out;
    out.bytes_.push_back(0x01);
    out.Little<std::uint32_t>(0x0000FFF1);
    // The constant's low 16 bits are zero, so a line number below 65536 leaves the upper bytes
    // unchanged.
    out.Little<std::uint64_t>(0x7468726561640000ull + line);  // "thread" site ids
    char message[256];
    // This strerror_r returns the text to use, which need not be in `message`.
    out.Text(strerror_r(errorNumber, message, sizeof message));
    out.Text("code");
    out.bytes_.push_back('N');
    out.Little<std::uint64_t>(static_cast<std::uint64_t>(errorNumber));
    out.Text("$file");
    out.bytes_.push_back('A');
    out.Text(__FILE__);
    out.Text("$func");
    out.bytes_.push_back('A');
    out.Text(function);
    out.Text("$line");
    out.bytes_.push_back('N');
    out.Little<std::uint64_t>(line);
    out.bytes_.push_back(0);
    // A member is not moved implicitly on return; without std::move the bytes would be copied.
    return std::move(out.bytes_);
  }

 private:
  template <typename T>
  void Little(T value) {
    // Lowest byte first on any host: 0x0000FFF1 becomes F1 FF 00 00.
    for (std::size_t i = 0; i < sizeof(T); ++i) bytes_.push_back(static_cast<unsigned char>(value >> (8 * i)));
  }
  // The + 1 keeps the terminating zero, which marks the end of the text: "code" takes five bytes.
  void Text(const char* text) { bytes_.insert(bytes_.end(), text, text + std::strlen(text) + 1); }

  std::vector<unsigned char> bytes_;
};

// Records a pending error on the handle and tells its size to the caller.
void SetError(ThreadPoolThread* thread, std::uint32_t* errorSize, int errorNumber, const char* function,
              std::uint64_t line) REQUIRES(thread->lock) {
  // Replaces an error not yet read, and is stored even when the caller passes no size pointer.
  thread->pendingError = ErrorWriter::PosixError(errorNumber, function, line);
  if (errorSize) *errorSize = static_cast<std::uint32_t>(thread->pendingError.size());
}

void* StartRoutine(void* data) {
  auto* thread = static_cast<ThreadPoolThread*>(data);
  ThreadPoolEntry entry;
  void* argument;
  {
    // Waits until the creator has stored the identifier.
    Platform::MutexLock lock(thread->lock);
    entry = thread->entry;
    argument = thread->argument;
  }
  // Runs without the lock, so the handle's functions stay usable meanwhile, even from the entry
  // itself.
  const int exitCode = entry(argument);
  {
    Platform::MutexLock lock(thread->lock);
    thread->exitCode = exitCode;
    thread->finished = true;
    thread->ended.SignalAll();
  }
  Release(thread);
  return nullptr;
}

// Joins the finished thread once; the lock is held.
void JoinFinished(ThreadPoolThread* thread) REQUIRES(thread->lock) {
  if (!thread->joined) {
    thread->joined = true;
    // Joining under the lock cannot block StartRoutine, which does not take it again after setting
    // `finished`.
    pthread_join(thread->id, nullptr);
  }
}

}  // namespace

ThreadPoolHandle ThreadPoolCreateThread(ThreadPoolEntry entry, void* argument, int priority) {
  if (!entry) return nullptr;
  auto* thread = new (std::nothrow) ThreadPoolThread;
  if (!thread) return nullptr;

  // The new thread inherits a full mask: process signals never reach it.
  int result;
  {
    const Platform::AllSignalsBlocked blocked;
    Platform::MutexLock lock(thread->lock);
    thread->entry = entry;
    thread->argument = argument;
    thread->priority = priority;
    result = pthread_create(&thread->id, nullptr, StartRoutine, thread);
  }
  if (result != 0) {
    // No thread took the second share, so one Release would only bring the count from 2 to 1.
    delete thread;
    return nullptr;
  }
  return thread;
}

void ThreadPoolCloseThread(ThreadPoolHandle handle) {
  if (!handle) return;
  {
    Platform::MutexLock lock(handle->lock);
    if (!handle->joined) {
      // Set under the lock, so that a thread is either joined or detached, and only once.
      handle->joined = true;
      pthread_detach(handle->id);
    }
  }
  Release(handle);
}

void ThreadPoolInfiniteWaitForThreadExit(ThreadPoolHandle handle, std::uint32_t* errorSize) {
  if (!handle) return;
  Platform::MutexLock lock(handle->lock);
  if (pthread_equal(handle->id, pthread_self())) {
    SetError(handle, errorSize, EDEADLK, "ThreadPoolInfiniteWaitForThreadExit", __LINE__);
    return;
  }
  handle->ended.Wait(handle->lock, [handle]() REQUIRES(handle->lock) { return handle->finished; });
  JoinFinished(handle);
}

int ThreadPoolWaitForThreadExit(ThreadPoolHandle handle, std::uint32_t milliseconds, std::uint32_t* errorSize) {
  if (!handle) return 0;
  Platform::MutexLock lock(handle->lock);
  if (!handle->finished && pthread_equal(handle->id, pthread_self())) {
    SetError(handle, errorSize, EDEADLK, "ThreadPoolWaitForThreadExit", __LINE__);
    return 0;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  if (!handle->ended.WaitUntil(handle->lock, deadline,
                               [handle]() REQUIRES(handle->lock) { return handle->finished; })) {
    return 0;
  }
  // A thread cannot join itself, which matters when it calls this while exiting, after `finished`
  // is set.
  if (!pthread_equal(handle->id, pthread_self())) JoinFinished(handle);
  return 1;
}

pthread_t ThreadPoolGetThreadId(ThreadPoolHandle handle, std::uint32_t*) {
  if (!handle) return pthread_t{};
  Platform::MutexLock lock(handle->lock);
  return handle->id;
}

int ThreadPoolGetPriority(ThreadPoolHandle handle, std::uint32_t*) {
  if (!handle) return kThreadPoolPriorityNormal;
  Platform::MutexLock lock(handle->lock);
  return handle->priority;
}

int ThreadPoolGetExitCode(ThreadPoolHandle handle, std::uint32_t*) {
  if (!handle) return -1;
  Platform::MutexLock lock(handle->lock);
  return handle->exitCode;
}

int ThreadPoolReadError(ThreadPoolHandle handle, void* buffer, std::uint32_t size) {
  if (!handle || !buffer) return 0;
  Platform::MutexLock lock(handle->lock);
  // A buffer that is too small leaves the error pending, so the caller can try again with a larger
  // one.
  if (handle->pendingError.empty() || size < handle->pendingError.size()) return 0;
  std::memcpy(buffer, handle->pendingError.data(), handle->pendingError.size());
  handle->pendingError.clear();
  return 1;
}
