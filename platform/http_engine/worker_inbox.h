// The calls that other threads hand to a worker: a handler's completion, the
// pieces and the end of an answer's body, an abort. They run on the worker's
// thread, in the order posted.
//
// Asio's own post takes the worker context's lock and, with the lock held,
// wakes the worker from its wait for events. Woken on the poster's processor,
// the worker preempts the poster, and then waits for the lock that the poster
// still holds: two needless switches and two system calls, once a request.
// The inbox queues under a lock of its own and wakes the worker through an
// eventfd that its context watches, after letting go of that lock.
//
// Close (on the worker's thread, once the server stops) ends the watch, so
// that the context can run out of work; what is queued then, and what is
// posted later, goes to the context through Asio's post, as before. Internal
// to the engine (it includes Asio).
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "platform/thread_safety.h"

namespace HttpEngine {

class WorkerInbox {
 public:
  // A call that may hold what cannot be copied (an answer, say).
  class Call {
   public:
    template <class Function>
    explicit Call(Function function) : impl_(std::make_unique<Impl<Function>>(std::move(function))) {}
    void operator()() { (*impl_)(); }

   private:
    struct Base {
      virtual ~Base() = default;
      virtual void operator()() = 0;
    };
    template <class Function>
    struct Impl final : Base {
      explicit Impl(Function f) : function(std::move(f)) {}
      void operator()() override { function(); }
      Function function;
    };
    std::unique_ptr<Base> impl_;
  };

  // Watches for calls on `context`, which outlives the inbox; throws
  // std::system_error when no eventfd can be made.
  explicit WorkerInbox(boost::asio::io_context& context);
  WorkerInbox(const WorkerInbox&) = delete;
  WorkerInbox& operator=(const WorkerInbox&) = delete;
  // Calls still queued are destroyed unrun.
  ~WorkerInbox();

  // Any thread.
  template <class Function>
  void Post(Function function) {
    Post(Call(std::move(function)));
  }
  void Post(Call call) EXCLUDES(mutex_);
  // The worker's thread.
  void Close() EXCLUDES(mutex_);

 private:
  void Watch();
  void Drain() EXCLUDES(mutex_);

  boost::asio::io_context& context_;
  boost::asio::posix::stream_descriptor event_;
  Platform::Mutex mutex_;
  std::vector<Call> calls_ GUARDED_BY(mutex_);
  bool signalled_ GUARDED_BY(mutex_) = false;  // the eventfd was written since the last drain
  bool closed_ GUARDED_BY(mutex_) = false;
  std::vector<Call> running_;  // the worker's thread: the calls of one drain
};

}  // namespace HttpEngine
