#include "concurrency/task.h"

#include <new>

#include "common/error_chain.h"
#include "common/message_catalog.h"

namespace AppBackup::Concurrency {

void TaskObserverChain::AddObserver(std::shared_ptr<TaskObserver> observer) {
  std::list<std::shared_ptr<TaskObserver>> node;
  node.push_back(std::move(observer));
  TakeObserverList(node);
}

void TaskObserverChain::TakeObservers(TaskObserverChain& source) { TakeObserverList(source.observers_); }

void TaskObserverChain::TakeObserverList(std::list<std::shared_ptr<TaskObserver>>& source) {
  if (source.empty()) return;
  SpinLockGuard guard(lock_);
  observers_.splice(observers_.end(), source);
}

void TaskObserverChain::NotifyObservers() {
  if (observers_.empty()) return;
  for (const std::shared_ptr<TaskObserver>& observer : observers_) observer->OnTaskCompleted();
  observers_.clear();
}

void Task::Cancel() {
  // Sequentially consistent, so a worker that reads the flag after this store
  // sees it (a fence here would be invisible to ThreadSanitizer).
  cancelled_.store(1, std::memory_order_seq_cst);
}

void Task::Execute() {
  Common::Error failure;
  try {
    if (!DoExecute()) return;
  } catch (...) {
    // Errors and allocation failures become the reason; anything else leaves.
    failure = Common::CurrentExceptionToError(Common::Error(
        kErrorTaskFailed, Common::GetMessageText(Common::Msg::TaskExecutionFailed), ERROR_LOCATION_AT("Execute", 51)));
  }
  if (failure.IsFailure()) OnError(failure);
  OnCompleted();
}

void Task::OnError(const Common::Error& error) { Common::ThrowError(error); }

void Task::OnCompleted() { NotifyObservers(); }

}  // namespace AppBackup::Concurrency
