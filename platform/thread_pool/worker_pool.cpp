#include "platform/thread_pool/worker_pool.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <new>
#include <thread>
#include <utility>

#include "platform/thread_pool/thread_pool.h"
#include "platform/thread_safety.h"

namespace Platform {

// A job is taken by a thread that holds a claim (a new thread, or an idle one
// handed a ticket) or by a thread that has just finished one while the bound
// allows; claims are only made while the bound allows, so at most
// `limits.running` jobs run outside Blocking scopes, plus those whose scope has
// just ended.
struct WorkerPool::State {
  explicit State(Limits given) : limits{std::max<std::size_t>(1, given.running), given.idle} {}

  // Hands tickets to idle threads, or starts threads, for queued jobs that no
  // thread has claimed, while the bound allows. Gives the number of idle
  // threads to wake, which the caller signals once it has let go of the mutex
  // (a thread woken under it would only wait for the mutex again).
  [[nodiscard]] std::size_t Dispatch(const std::shared_ptr<State>& self) REQUIRES(mutex) {
    std::size_t wakes = 0;
    for (;;) {
      // A promised job's thread already counts as running.
      if (queue.size() <= tickets + starting + promised || running + tickets + starting >= limits.running)
        return wakes;
      if (idle > tickets) {
        ++tickets;
        ++wakes;
      } else if (!StartThread(self)) {
        return wakes;
      }
    }
  }

  void Wake(std::size_t wakes) {
    for (; wakes > 0; --wakes) wake.Signal();
  }

  bool StartThread(const std::shared_ptr<State>& self) REQUIRES(mutex) {
    auto* argument = new (std::nothrow) std::shared_ptr<State>(self);
    if (!argument) return false;
    const ThreadPoolHandle handle = ThreadPoolCreateThread(&State::Work, argument, kThreadPoolPriorityNormal);
    if (!handle) {
      delete argument;
      return false;
    }
    ThreadPoolCloseThread(handle);  // the thread ends on its own; Close waits for it through `threads`
    ++starting;
    ++threads;
    return true;
  }

  // A thread's life: jobs while there are any, then the idle wait.
  static std::int32_t Work(void* argument) {
    const std::shared_ptr<State> self = std::move(*static_cast<std::shared_ptr<State>*>(argument));
    delete static_cast<std::shared_ptr<State>*>(argument);
    current = self.get();
    self->Serve();
    current = nullptr;
    return 0;
  }

  void Serve() {
    ScopedLock<Mutex> lock(mutex);
    --starting;
    bool claimed = true;
    bool handedOnTaken = false;  // `claimed` stands for a job handed on
    for (;;) {
      if (!queue.empty() && (claimed || running + tickets + starting < limits.running)) {
        std::function<void()> job = std::move(queue.front());
        queue.pop_front();
        if (closing && queue.empty()) wake.SignalAll();
        ++running;
        // Another thread may have taken the job handed on; what it leaves
        // queued still finds a thread.
        const std::size_t wakes = handedOnTaken && !queue.empty() ? Dispatch(Self()) : 0;
        handedOnTaken = false;
        lock.Unlock();
        Wake(wakes);
        job();
        job = nullptr;  // what the job holds goes before the thread counts as free
        lock.Lock();
        --running;
        // A job handed on by the one that just ended is this thread's to take.
        claimed = handedOnTaken = handedOn;
        if (handedOn) --promised;
        handedOn = false;
        continue;
      }
      claimed = handedOnTaken = false;
      if (closing && queue.empty()) break;
      ++idle;
      const bool woken = wake.WaitUntil(mutex, std::chrono::steady_clock::now() + limits.idle,
                                        [this]() REQUIRES(mutex) { return tickets > 0 || (closing && queue.empty()); });
      --idle;
      if (tickets > 0) {
        --tickets;
        claimed = true;
      } else if (!woken) {
        break;  // idle long enough
      }
    }
    --threads;
    done.SignalAll();
  }

  bool Submit(const std::shared_ptr<State>& self, std::function<void()> work) {
    std::size_t wakes = 0;
    {
      MutexLock lock(mutex);
      queue.push_back(std::move(work));
      if (current == this && handingOnDepth > 0 && blockingDepth == 0 && !handedOn) {
        // The calling job ends soon: its thread takes this job then, and no
        // other thread is woken for it.
        handedOn = true;
        ++promised;
        return true;
      }
      wakes = Dispatch(self);
      if (running + tickets + starting == 0) {
        // No thread could be made, and every thread there is waits inside a
        // Blocking scope, maybe for this very job.
        queue.pop_back();
        return false;
      }
    }
    Wake(wakes);
    return true;
  }

  // Drains the queue and ends the threads; not from one of them.
  void Close() {
    MutexLock lock(mutex);
    closing = true;
    wake.SignalAll();
    done.Wait(mutex, [this]() REQUIRES(mutex) { return threads == 0; });
  }

  void EnterBlocking() {
    std::size_t wakes = 0;
    {
      MutexLock lock(mutex);
      --running;
      ++blocked;
      if (handedOn) {
        // The job handed on may be the one waited for: another thread takes it.
        handedOn = false;
        --promised;
      }
      wakes = Dispatch(Self());
    }
    Wake(wakes);
  }

  void LeaveBlocking() {
    MutexLock lock(mutex);
    --blocked;
    ++running;
  }

  std::shared_ptr<State> Self() { return owner.lock(); }

  const Limits limits;
  std::weak_ptr<State> owner;  // set once by the pool, before any thread starts
  mutable Mutex mutex;
  CondVar wake;  // idle threads: a ticket came, or the pool closes
  CondVar done;  // Close: a thread ended
  std::deque<std::function<void()>> queue GUARDED_BY(mutex);
  std::size_t running GUARDED_BY(mutex) = 0;   // threads in a job, outside Blocking scopes
  std::size_t blocked GUARDED_BY(mutex) = 0;   // threads in a job, inside a Blocking scope
  std::size_t idle GUARDED_BY(mutex) = 0;      // threads waiting for a ticket
  std::size_t tickets GUARDED_BY(mutex) = 0;   // idle threads told to take a job
  std::size_t starting GUARDED_BY(mutex) = 0;  // threads made that have not looked for work yet
  std::size_t promised GUARDED_BY(mutex) = 0;  // queued jobs handed on, each to the thread whose job ends soon
  std::size_t threads GUARDED_BY(mutex) = 0;
  bool closing GUARDED_BY(mutex) = false;

  // The pool whose job the calling thread runs, how deep it is in Blocking
  // and HandingOn scopes, and whether the job handed a job on (counted in
  // `promised` until the thread takes it or enters a Blocking scope).
  static thread_local State* current;
  static thread_local int blockingDepth;
  static thread_local int handingOnDepth;
  static thread_local bool handedOn;
};

thread_local WorkerPool::State* WorkerPool::State::current = nullptr;
thread_local int WorkerPool::State::blockingDepth = 0;
thread_local int WorkerPool::State::handingOnDepth = 0;
thread_local bool WorkerPool::State::handedOn = false;

WorkerPool::WorkerPool(Limits limits) : state_(std::make_shared<State>(limits)) { state_->owner = state_; }

WorkerPool::~WorkerPool() { state_->Close(); }

WorkerPool& WorkerPool::Shared() {
  // Enough threads for every core several times over, since jobs also wait for
  // the disk and for locks of the archives they serve.
  static WorkerPool* const pool =
      new WorkerPool(Limits{std::max<std::size_t>(64, 8 * std::max(1u, std::thread::hardware_concurrency())),
                            std::chrono::milliseconds(10000)});
  return *pool;
}

bool WorkerPool::Submit(std::function<void()> work) { return state_->Submit(state_, std::move(work)); }

std::size_t WorkerPool::GetThreadCount() const {
  MutexLock lock(state_->mutex);
  return state_->threads;
}

WorkerPool::Blocking::Blocking() : state_(State::current) {
  if (!state_ || State::blockingDepth++ > 0) return;
  state_->EnterBlocking();
}

WorkerPool::Blocking::~Blocking() {
  if (!state_ || --State::blockingDepth > 0) return;
  state_->LeaveBlocking();
}

WorkerPool::HandingOn::HandingOn() { ++State::handingOnDepth; }

WorkerPool::HandingOn::~HandingOn() { --State::handingOnDepth; }

}  // namespace Platform
