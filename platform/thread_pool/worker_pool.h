// A bounded pool of reusable threads. Work is run in the order it was
// submitted, on threads made by ThreadPoolCreateThread (so every signal is
// blocked on them); a thread that has run a job takes the next one instead of
// ending, and ends only after it found nothing to do for the idle time.
//
// At most `running` jobs run at once; more wait in the pool's queue. A job
// that waits for another job (one that may still be queued) does so inside a
// WorkerPool::Blocking scope: while it lasts, its thread does not count
// against the bound, so the pool may start another thread for the queue and
// no number of such waits can starve it.
//
// A job that only passes work on and then ends does so inside a
// WorkerPool::HandingOn scope: the first job it submits to its own pool there
// wakes no other thread; its own thread runs it once the job has returned. That
// saves a hand-off between two threads, which costs more than the short rest of
// the job. Such a job may wait for the work it passed on only inside a Blocking
// scope (which hands the work to another thread), as for any other job.
//
// Destroying a pool waits until every job submitted to it, and every job those
// submit meanwhile, has run, and then until its threads have ended.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace Platform {

class WorkerPool {
 private:
  struct State;

 public:
  struct Limits {
    // Jobs run at once, not counting those inside a Blocking scope (at least 1).
    std::size_t running = 1;
    // How long a thread without work waits for a job before it ends.
    std::chrono::milliseconds idle{10000};
  };

  explicit WorkerPool(Limits limits);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool();

  // The process's pool; never destroyed, its idle threads end on their own.
  static WorkerPool& Shared();

  // Queues `work`. False (and `work` is not kept) when no thread could be made
  // and no thread of the pool would ever take it: the pool has none that is
  // not waiting inside a Blocking scope.
  [[nodiscard]] bool Submit(std::function<void()> work);

  // Threads the pool has now, running or idle.
  std::size_t GetThreadCount() const;

  // Marks, for its lifetime, a wait of the calling thread for other work.
  // Anywhere but on a thread of a pool it does nothing; nested, only the
  // outermost counts.
  class Blocking {
   public:
    Blocking();
    ~Blocking();
    Blocking(const Blocking&) = delete;
    Blocking& operator=(const Blocking&) = delete;

   private:
    State* state_;
  };

  // Marks, for its lifetime, that the calling job ends soon after it.
  // Anywhere but on a thread of a pool it does nothing.
  class HandingOn {
   public:
    HandingOn();
    ~HandingOn();
    HandingOn(const HandingOn&) = delete;
    HandingOn& operator=(const HandingOn&) = delete;
  };

 private:
  std::shared_ptr<State> state_;
};

}  // namespace Platform
