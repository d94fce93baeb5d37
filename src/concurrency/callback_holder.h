// Listener collections. An emitter inherits one holder per kind of listener;
// all holders of one object share the object's one spin lock. Listeners are
// held by weak references (a destroyed listener is skipped), called in
// registration order on the signalling thread and outside every lock. A
// Common::Error or allocation failure thrown by a listener is traced at debug
// level and dropped; any other exception leaves the signalling call.
//
// CallbackHolder repeats every signal to the listeners registered at that
// moment. OnceSignallingCallbackHolder latches its first signal with its
// arguments (held by value): later signals are ignored until Reset, and a
// listener that registers while a signal is latched is called at once, inside
// Register.
//
// A registration is undone by destroying its handle; a handle may outlive the
// holder and then does nothing.
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "common/error.h"
#include "concurrency/spin_lock.h"

namespace AppBackup {

// Lets an object on the stack be handed out as a std::shared_ptr.
template <typename T>
struct NullDeleter {
  void operator()(T*) const noexcept {}
};

// The handle of one registration; destroying it unregisters the listener.
class CallbackRegistration {
 public:
  CallbackRegistration(const CallbackRegistration&) = delete;
  CallbackRegistration& operator=(const CallbackRegistration&) = delete;
  virtual ~CallbackRegistration() = default;

 protected:
  CallbackRegistration() = default;
};

using CallbackRegistrationPtr = std::unique_ptr<CallbackRegistration>;

namespace Detail {

// Traces an error that cannot be passed on (debug level; nothing for an
// empty error); never throws.
void TraceDroppedError(const Common::Error& error) noexcept;

// Calls `call`, tracing and dropping a Common::Error or allocation failure.
template <typename F>
void CallListenerGuarded(F&& call) {
  try {
    call();
  } catch (const Common::Error& error) {
    TraceDroppedError(error);
  } catch (const std::bad_alloc&) {
    TraceDroppedError(Common::OutOfMemoryError());
  }
}

// Takes the lock when there is one (a conditional lock, which the analysis
// cannot follow).
class OptionalSpinGuard {
 public:
  explicit OptionalSpinGuard(SpinLock* lock) NO_THREAD_SAFETY_ANALYSIS : lock_(lock) {
    if (lock_) lock_->Lock();
  }
  OptionalSpinGuard(const OptionalSpinGuard&) = delete;
  OptionalSpinGuard& operator=(const OptionalSpinGuard&) = delete;
  ~OptionalSpinGuard() NO_THREAD_SAFETY_ANALYSIS {
    if (lock_) lock_->Unlock();
  }

 private:
  SpinLock* lock_;
};

// The registration side of one listener list.
template <typename L>
class Registrator : public GuardHolder<SpinLock*> {
 public:
  using GuardHolder<SpinLock*>::GuardHolder;
};

// The weak listeners of one holder, guarded by the owner's lock.
template <typename L>
class CallbackCollection : public Registrator<L> {
 public:
  using List = std::list<std::weak_ptr<L>>;
  explicit CallbackCollection(std::shared_ptr<SpinLock> lock) : Registrator<L>(lock.get()), lock_(std::move(lock)) {}

  List Listeners;

 private:
  std::shared_ptr<SpinLock> lock_;  // lives as long as the collection
};

template <typename L>
class TypedCallbackRegistration final : public CallbackRegistration {
 public:
  using Collection = CallbackCollection<L>;
  TypedCallbackRegistration(typename Collection::List::iterator position, std::weak_ptr<Collection> collection)
      : position_(position), collection_(std::move(collection)) {}

  ~TypedCallbackRegistration() override {
    std::shared_ptr<Collection> collection = collection_.lock();
    if (!collection) return;
    typename Collection::List removed;
    {
      OptionalSpinGuard guard(collection->GetGuard());
      removed.splice(removed.begin(), collection->Listeners, position_);
    }
    // `removed` (and the weak listener) goes before the collection reference.
  }

 private:
  typename Collection::List::iterator position_;
  std::weak_ptr<Collection> collection_;
};

// The collection of one holder, made with the owner's lock.
template <typename L>
class CallbackHolderBase : public virtual GuardHolder<SpinLock> {
 protected:
  using Call = std::function<void(L&)>;

  CallbackHolderBase() : collection_(std::make_shared<CallbackCollection<L>>(this->GetGuardOwner())) {}
  ~CallbackHolderBase() override = default;

  // Appends the listener under the lock; copies `*latched` (if given and set)
  // into `latchedCopy` in the same critical section.
  CallbackRegistrationPtr Append(std::weak_ptr<L> listener, const Call* latched, Call& latchedCopy) {
    typename CallbackCollection<L>::List node;
    node.push_back(std::move(listener));
    SpinLockGuard guard(this->GetGuard());
    if (latched && *latched) latchedCopy = *latched;
    auto position = node.begin();
    auto registration = std::make_unique<TypedCallbackRegistration<L>>(position, collection_);
    collection_->Listeners.splice(collection_->Listeners.end(), node);
    return registration;
  }

  // Calls `call` on every live listener registered now, in order.
  template <typename F>
  void Deliver(F&& call) {
    std::vector<std::weak_ptr<L>> copies;
    {
      SpinLockGuard guard(this->GetGuard());
      copies.reserve(collection_->Listeners.size());
      for (const std::weak_ptr<L>& listener : collection_->Listeners) copies.push_back(listener);
    }
    for (const std::weak_ptr<L>& weak : copies) {
      std::shared_ptr<L> listener = weak.lock();
      if (!listener) continue;
      CallListenerGuarded([&] { call(*listener); });
    }
  }

 private:
  std::shared_ptr<CallbackCollection<L>> collection_;
};

}  // namespace Detail

// Repeating holder of listeners of type L, bound to the operation Op.
template <typename L, auto Op>
class CallbackHolder : public Detail::CallbackHolderBase<L> {
 public:
  CallbackRegistrationPtr Register(std::weak_ptr<L> listener) {
    typename Detail::CallbackHolderBase<L>::Call unused;
    return this->Append(std::move(listener), nullptr, unused);
  }

  template <typename... Args>
  void Signal(const Args&... args) {
    this->Deliver([&](L& listener) { (listener.*Op)(args...); });
  }
};

// Once-signalling holder of listeners of type L, bound to the operation Op.
template <typename L, auto Op>
class OnceSignallingCallbackHolder : public Detail::CallbackHolderBase<L> {
  using Call = typename Detail::CallbackHolderBase<L>::Call;

 public:
  CallbackRegistrationPtr Register(std::weak_ptr<L> listener) {
    Call latched;
    std::weak_ptr<L> weak = listener;
    CallbackRegistrationPtr registration = this->Append(std::move(listener), &latched_, latched);
    if (latched) {
      if (std::shared_ptr<L> alive = weak.lock()) {
        Detail::CallListenerGuarded([&] { latched(*alive); });
      }
    }
    return registration;
  }

  // Latches and delivers the first signal; ignored while one is latched.
  template <typename... Args>
  void Signal(const Args&... args) {
    Call call = [... values = args](L& listener) { (listener.*Op)(values...); };
    {
      SpinLockGuard guard(this->GetGuard());
      if (latched_) return;
      latched_ = call;
    }
    this->Deliver(call);
  }

  // Forgets the latched signal.
  void Reset() {
    Call old;
    SpinLockGuard guard(this->GetGuard());
    old.swap(latched_);
  }

  bool IsSignalled() const {
    SpinLockGuard guard(this->GetGuard());
    return static_cast<bool>(latched_);
  }

 private:
  Call latched_;
};

}  // namespace AppBackup
