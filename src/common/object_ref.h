// References that learn when their target goes away. A reference-counted
// RefTarget gets, on demand, one shared RefProxy; an ObjectRef of kind
// kProxyRef holds a reference on that proxy and calls its owner back when it
// is reset (kRefReset) or finds the target gone (kRefTargetGone). The
// process-wide collector, when started, releases its registered references
// (kRefRelease) at exit. The locks are StaticMutexes, usable at any time of
// static initialisation or exit.
#pragma once

#include <atomic>
#include <cstdint>

namespace Common {

// Callback events.
inline constexpr int kRefReset = 1;
inline constexpr int kRefRelease = 2;
inline constexpr int kRefTargetGone = 3;

// The reference kind that holds a proxy reference.
inline constexpr int kProxyRef = 7;

class RefProxy {
 public:
  void AddRef();
  // Frees the proxy when the last reference goes.
  void Release();
  std::int64_t GetRefCount() const { return RefCount.load(); }
  bool IsAlive() const { return alive_.load() != 0; }
  void MarkGone() { alive_.store(0); }

 private:
  std::atomic<std::int64_t> RefCount{1};
  std::atomic<std::intptr_t> alive_{1};
};

// The cell a target keeps for its proxy.
struct GCData {
  RefProxy* proxy = nullptr;
};

class RefTarget {
 public:
  RefTarget() = default;
  RefTarget(const RefTarget&) = delete;
  RefTarget& operator=(const RefTarget&) = delete;

  void AddRef() { count_.fetch_add(1); }
  // The last release marks the proxy gone and destroys the target.
  void Release();
  // The target's proxy with one reference for the caller; made on first use.
  RefProxy* GetProxy();

 protected:
  virtual ~RefTarget() = default;
  virtual void Destroy() { delete this; }

 private:
  std::atomic<std::int64_t> count_{1};
  std::atomic<GCData*> _GCData{nullptr};
};

class ObjectRef {
 public:
  using Callback = void (*)(void* owner, int event, ObjectRef* ref);

  // A reference of `kind` on `target` (none for a null target).
  ObjectRef(RefTarget* target, int kind, void* owner, Callback callback);
  ObjectRef(const ObjectRef&) = delete;
  ObjectRef& operator=(const ObjectRef&) = delete;
  ~ObjectRef();

  // Drops the proxy reference and tells the owner (kRefReset).
  static void Reset(ObjectRef* ref);
  // Tells the owner when the target is gone (kRefTargetGone); true when alive.
  static bool Check(ObjectRef* ref);

  bool HasProxy() const { return proxy_ != nullptr; }
  int Kind() const { return kind_; }

 private:
  void Notify(int event);

  RefProxy* proxy_ = nullptr;
  int kind_;
  void* owner_;
  Callback callback_;
};

// The collector: references registered with it are released (kRefRelease) in
// registration order when it runs, once, at the latest at process exit.
class RefCollector {
 public:
  static void Start();
  static void Register(ObjectRef* ref, void* owner, ObjectRef::Callback callback);
  static void Run();
};

}  // namespace Common
