/*
 * Ties a target's lifetime to its observers through a counted proxy. The proxy starts with one
 * reference, the target's own, and GetProxy adds one for each caller. When the target's last
 * reference goes, the proxy is marked gone and lives on until the remaining ObjectRefs drop it.
 * g_proxyLock covers the proxy pointers and their release; owner callbacks run after it is
 * unlocked. The collector is separate and keeps its own list and lock.
 */
#include "common/object_ref.h"

#include <cstdlib>
#include <vector>

#include "common/safe_assert.h"
#include "common/static_mutex.h"

namespace Common {
namespace {

// Zero-initialised, so usable before and after their constructors run.
StaticMutex g_cellLock;       // creating _GCData cells
StaticMutex g_proxyLock;      // proxies and references
StaticMutex g_collectorLock;  // the collector and its list

struct Registration {
  // The collector only hands this pointer to the callback and never reads through it. Owner and
  // callback here are independent of those stored in the ObjectRef.
  ObjectRef* ref;
  void* owner;
  ObjectRef::Callback callback;
};

bool g_collectorStarted GUARDED_BY(g_collectorLock) = false;
bool g_shutDown GUARDED_BY(g_collectorLock) = false;
std::vector<Registration>* g_registered GUARDED_BY(g_collectorLock) = nullptr;

void ExitStep() {
  g_collectorLock.Lock();
  // The flag is copied so that the lock is free when Run calls out. Register alone does not set
  // it, so without Start this step does nothing.
  const bool started = g_collectorStarted;
  g_collectorLock.Unlock();
  if (started) {
    RefCollector::Run();
    g_collectorLock.Lock();
    g_collectorStarted = false;
    delete g_registered;
    g_registered = nullptr;
    g_collectorLock.Unlock();
  }
}

const int g_exitStepRegistered = std::atexit(ExitStep);

}  // namespace

void RefProxy::AddRef() { RefCount.fetch_add(1); }

void RefProxy::Release() {
  // fetch_sub returns the count before the decrement, so 1 means this call dropped the last
  // reference.
  const std::int64_t before = RefCount.fetch_sub(1);
  if (before <= 0) SafeAssertFailed("RefCount > 0", __FILE__, __LINE__);
  if (before == 1) delete this;
}

RefProxy* RefTarget::GetProxy() {
  GCData* cell = _GCData.load();
  if (!cell) {
    g_cellLock.Lock();
    // Looked up again under the lock, because another thread may have stored a cell since the
    // first load; a second one would replace it and lose its proxy.
    cell = _GCData.load();
    if (!cell) {
      cell = new GCData;
      _GCData.store(cell);
    }
    g_cellLock.Unlock();
  }
  g_proxyLock.Lock();
  if (!cell->proxy) cell->proxy = new RefProxy;  // the target's own reference
  RefProxy* proxy = cell->proxy;
  if (proxy->GetRefCount() <= 0) SafeAssertFailed("proxy->GetRefCount() > 0", __FILE__, __LINE__);
  proxy->AddRef();
  g_proxyLock.Unlock();
  return proxy;
}

void RefTarget::Release() {
  if (count_.fetch_sub(1) != 1) return;
  if (GCData* cell = _GCData.load()) {
    g_proxyLock.Lock();
    if (cell->proxy) {
      // Marking comes first because the Release after it may free the proxy. With two ObjectRefs
      // the count goes from 3 to 2 and both can still read the cleared flag.
      cell->proxy->MarkGone();
      cell->proxy->Release();
    }
    g_proxyLock.Unlock();
    delete cell;
  }
  // Last, since the default Destroy deletes this object.
  Destroy();
}

ObjectRef::ObjectRef(RefTarget* target, int kind, void* owner, Callback callback)
    : kind_(kind), owner_(owner), callback_(callback) {
  if (target && kind == kProxyRef) proxy_ = target->GetProxy();
}

ObjectRef::~ObjectRef() {
  g_proxyLock.Lock();
  if (proxy_) proxy_->Release();
  proxy_ = nullptr;
  g_proxyLock.Unlock();
}

void ObjectRef::Notify(int event) {
  if (!callback_) {
    SafeAssertFailed("Callback != 0", __FILE__, __LINE__);
    return;
  }
  callback_(owner_, event, this);
}

void ObjectRef::Reset(ObjectRef* ref) {
  if (!ref) {
    SafeAssertFailed("ref != 0", __FILE__, __LINE__);
    return;
  }
  g_proxyLock.Lock();
  if (ref->proxy_) ref->proxy_->Release();
  ref->proxy_ = nullptr;
  g_proxyLock.Unlock();
  // Sent even when the reference held no proxy.
  ref->Notify(kRefReset);
}

bool ObjectRef::Check(ObjectRef* ref) {
  if (!ref) {
    SafeAssertFailed("ref != 0", __FILE__, __LINE__);
    return false;
  }
  g_proxyLock.Lock();
  const bool alive = ref->proxy_ && ref->proxy_->IsAlive();
  g_proxyLock.Unlock();
  if (!alive) ref->Notify(kRefTargetGone);
  return alive;
}

void RefCollector::Start() {
  (void)g_exitStepRegistered;
  g_collectorLock.Lock();
  g_collectorStarted = true;
  if (!g_registered) g_registered = new std::vector<Registration>;
  g_collectorLock.Unlock();
}

void RefCollector::Register(ObjectRef* ref, void* owner, ObjectRef::Callback callback) {
  g_collectorLock.Lock();
  if (!g_registered) g_registered = new std::vector<Registration>;
  g_registered->push_back({ref, owner, callback});
  g_collectorLock.Unlock();
}

void RefCollector::Run() {
  g_collectorLock.Lock();
  if (!g_shutDown) {
    // The lock is released around each call, so a callback may register more.
    for (std::size_t i = 0; g_registered && i < g_registered->size(); ++i) {
      // Copied because a callback that registers more may make the vector move its elements while
      // the lock is released.
      const Registration registration = (*g_registered)[i];
      g_collectorLock.Unlock();
      if (registration.callback) registration.callback(registration.owner, kRefRelease, registration.ref);
      g_collectorLock.Lock();
    }
    // Set after the loop and never cleared, so later calls of Run skip the list, including entries
    // added since.
    g_shutDown = true;
  }
  g_collectorLock.Unlock();
}

}  // namespace Common
