// Threads of the thread-pool library behind Common::ThreadAccessor.
#include <memory>

#include "common/error.h"
#include "common/safe_assert.h"
#include "common/thread.h"
#include "platform/thread_pool/thread_pool.h"

namespace Common {
namespace {

// Adapts a library handle to the accessor interface. The waits and queries share one pattern: the
// call reports the size of a pending error, and ThrowPending fetches and throws that error before
// the call's return value is used.
class ThreadAccessorImpl : public ThreadAccessor {
 public:
  explicit ThreadAccessorImpl(ThreadPoolHandle handle) : handle_(handle) {}
  // Closes the handle without waiting, so the owner must have waited before.
  ~ThreadAccessorImpl() override { ThreadPoolCloseThread(handle_); }

  void Wait() override {
    std::uint32_t errorSize = 0;
    ThreadPoolInfiniteWaitForThreadExit(handle_, &errorSize);
    ThrowPending(errorSize);
  }
  bool WaitFor(unsigned milliseconds) override {
    std::uint32_t errorSize = 0;
    const int ended = ThreadPoolWaitForThreadExit(handle_, milliseconds, &errorSize);
    // Checked first, so that a failed wait throws instead of reading as a time-out.
    ThrowPending(errorSize);
    return ended != 0;
  }
  void Terminate() override { SafeAssertFailed("!\"not supported for a pool thread\"", __FILE__, __LINE__); }
  ThreadId GetId() override {
    std::uint32_t errorSize = 0;
    const ThreadId id = ThreadPoolGetThreadId(handle_, &errorSize);
    ThrowPending(errorSize);
    return id;
  }
  void SetPriority(int) override { SafeAssertFailed("!\"not supported for a pool thread\"", __FILE__, __LINE__); }
  int GetPriority() override {
    std::uint32_t errorSize = 0;
    const int level = ThreadPoolGetPriority(handle_, &errorSize);
    ThrowPending(errorSize);
    return level;
  }
  int GetExitCode() override {
    std::uint32_t errorSize = 0;
    const int exitCode = ThreadPoolGetExitCode(handle_, &errorSize);
    ThrowPending(errorSize);
    return exitCode;
  }

 private:
  // Throws the library's pending error, if it hands one over.
  void ThrowPending(std::uint32_t errorSize) {
    // Size 0 means that no error is pending. Otherwise it is the exact number of bytes to fetch
    // for the serialized error.
    if (errorSize == 0) return;
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[errorSize]);
    // When the read returns 0 there is nothing to deserialize, and the call goes on as if it had
    // succeeded.
    if (ThreadPoolReadError(handle_, buffer.get(), errorSize) == 0) return;
    const Error error = Error::Deserialize(buffer.get(), errorSize);
    if (error.IsFailure()) ThrowError(error);
  }

  ThreadPoolHandle handle_;
};

}  // namespace

std::unique_ptr<ThreadAccessor> CreateThread(ThreadEntry entry, void* argument, int priority) {
  ThreadPoolHandle handle = ThreadPoolCreateThread(entry, argument, priority);
  // A null handle is turned into an error here, so an accessor is built only around a real handle.
  if (!handle) ThrowError(Error(0x7, ERROR_LOCATION_AT("CreateThread", 128)));
  // From here the accessor owns the handle and closes it in its destructor.
  return std::make_unique<ThreadAccessorImpl>(handle);
}

}  // namespace Common
