// Tasks: the units of background work, and the observer chains through which
// a task (or a task barrier) tells the parties that wait for its completion.
//
// Execute runs DoExecute once. True: the task completes now (OnCompleted tells
// every observer and empties the chain). False: nobody is told now. A thrown
// Common::Error or allocation failure becomes 0x15D0323 "Failed to execute a
// task." with the failure as its reason and goes to OnError; the default
// OnError throws it on, so the task does not complete. Other exceptions leave
// Execute untouched.
//
// Cancel is advisory: it sets a flag that a running DoExecute may look at;
// queued cancelled tasks are skipped by the workers.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>

#include "common/error.h"
#include "concurrency/spin_lock.h"

namespace AppBackup::Concurrency {

inline constexpr std::uint32_t kErrorTaskFailed = 0x015D0323;

class TaskObserver {
 public:
  virtual void OnTaskCompleted() = 0;
  virtual ~TaskObserver() = default;
};

class TaskObserverChain {
 public:
  TaskObserverChain() = default;
  TaskObserverChain(const TaskObserverChain&) = delete;
  TaskObserverChain& operator=(const TaskObserverChain&) = delete;
  // Releases the observers without telling them.
  virtual ~TaskObserverChain() = default;

  // Adds an observer at the end; only before the chain's owner is queued.
  void AddObserver(std::shared_ptr<TaskObserver> observer);
  // Moves every observer of `source`, in order, to the end of this chain.
  void TakeObservers(TaskObserverChain& source);
  bool HasObservers() const { return !observers_.empty(); }

 protected:
  // Tells every observer in order, then empties the chain. An observer that
  // throws stops the walk; the chain then stays as it is.
  void NotifyObservers();

 private:
  void TakeObserverList(std::list<std::shared_ptr<TaskObserver>>& source);

  SpinLock lock_;
  std::list<std::shared_ptr<TaskObserver>> observers_;
};

class Task : public TaskObserverChain {
 public:
  // Sets the cancelled flag.
  virtual void Cancel();
  bool IsCancelled() const { return cancelled_.load(std::memory_order_seq_cst) != 0; }

  // Runs the task once (see the header comment).
  void Execute();

 protected:
  virtual bool DoExecute() = 0;
  // Default: throws a copy of the error.
  virtual void OnError(const Common::Error& error);
  // Default: tells every observer, then empties the chain.
  virtual void OnCompleted();

 private:
  std::atomic<std::uint64_t> cancelled_{0};
};

}  // namespace AppBackup::Concurrency
