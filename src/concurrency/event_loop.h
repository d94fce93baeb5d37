// Http::EventLoop: one thread that runs closures posted from any thread, in
// posting order, and fires the one-shot timers of its scheduler, so that the
// state its users keep on it needs no lock. Each pass runs the posted closures
// first, then the due timers, then sleeps until the next deadline or post.
// A closure or timer callback that throws is traced and the loop goes on.
//
// Posting takes no lock. The destructor stops and joins the thread; closures
// not yet run are dropped and armed timers never fire. Owners stop posting
// before they release the loop, and destroy their timers (on the loop thread)
// before the loop.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "common/event.h"
#include "common/thread.h"
#include "concurrency/generic_event_scheduler.h"

namespace Http {

class EventLoop {
 public:
  // Starts the loop thread; a thread that cannot be made is thrown.
  EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;
  ~EventLoop();

  void Post(std::function<void()> closure);
  // For building timers; use on the loop thread only.
  ArchiveServer::GenericEventScheduler& GetScheduler() { return scheduler_; }

 private:
  struct Node {
    std::function<void()> closure;
    std::atomic<Node*> next{nullptr};
  };

  static std::int32_t ThreadMain(void* loop);
  void Run();
  void DrainPosted();

  ArchiveServer::GenericEventScheduler scheduler_;
  std::unique_ptr<Common::ThreadAccessor> thread_;
  std::atomic<Node*> head_{nullptr};
  std::atomic<Node*> tail_{nullptr};
  Common::Event wakeUp_{false, false};
  std::atomic<bool> stop_{false};
};

}  // namespace Http
