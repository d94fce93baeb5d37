#include "platform/http_engine/worker_inbox.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>
#include <utility>

#include <boost/asio/post.hpp>

namespace HttpEngine {
namespace {

int OpenEventFd() {
  const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  return fd;
}

}  // namespace

WorkerInbox::WorkerInbox(boost::asio::io_context& context) : context_(context), event_(context, OpenEventFd()) {
  Watch();
}

WorkerInbox::~WorkerInbox() = default;

void WorkerInbox::Post(Call call) {
  bool queued = false;
  bool wake = false;
  {
    Platform::MutexLock lock(mutex_);
    if (!closed_) {
      calls_.push_back(std::move(call));
      queued = true;
      wake = !std::exchange(signalled_, true);  // else a drain is due and takes this call too
    }
  }
  if (!queued) return boost::asio::post(context_, std::move(call));
  if (!wake) return;
  const std::uint64_t one = 1;
  // Never full: the worker reads the count back to zero at each drain.
  (void)!::write(event_.native_handle(), &one, sizeof one);
}

void WorkerInbox::Close() {
  std::vector<Call> left;
  {
    Platform::MutexLock lock(mutex_);
    closed_ = true;
    left.swap(calls_);
  }
  boost::system::error_code ignored;
  event_.cancel(ignored);
  for (Call& call : left) boost::asio::post(context_, std::move(call));
}

void WorkerInbox::Watch() {
  event_.async_wait(boost::asio::posix::stream_descriptor::wait_read, [this](boost::system::error_code ec) {
    if (ec) return;  // closed
    Drain();
  });
}

void WorkerInbox::Drain() {
  std::uint64_t count = 0;
  (void)!::read(event_.native_handle(), &count, sizeof count);
  bool closed = false;
  {
    Platform::MutexLock lock(mutex_);
    running_.swap(calls_);
    signalled_ = false;
    closed = closed_;
  }
  if (!closed) Watch();
  for (Call& call : running_) {
    try {
      call();
    } catch (...) {
      // As in the worker's loop: the connection the call served is lost,
      // the worker goes on.
    }
  }
  running_.clear();
}

}  // namespace HttpEngine
