#include "common/language_change.h"

#include <algorithm>
#include <vector>

#include "common/mutex.h"

namespace Common {
namespace {

// The lock is recursive: handlers run under it and may register others.
struct LanguageList {
  Mutex mutex;
  std::vector<LanguageChangeHandler> handlers GUARDED_BY(mutex);
  // Registrations whose handler is running its first run right now.
  std::size_t nesting GUARDED_BY(mutex) = 0;
};

LanguageList& List() {
  // Never destroyed: handlers may be unregistered from exit hooks.
  static LanguageList* list = new LanguageList;
  return *list;
}

}  // namespace

bool RegisterLanguageChangeHandler(LanguageChangeHandler handler) {
  LanguageList& list = List();
  MutexLock lock(list.mutex);
  if (std::find(list.handlers.begin(), list.handlers.end(), handler) != list.handlers.end()) return false;
  // A handler registered while others run their first run goes before them,
  // so it also runs before them on every later change.
  const std::size_t position = list.handlers.size() - std::min(list.nesting, list.handlers.size());
  list.handlers.insert(list.handlers.begin() + static_cast<std::ptrdiff_t>(position), handler);
  struct Nesting {
    explicit Nesting(std::size_t& depth) : depth(depth) { ++depth; }
    ~Nesting() { --depth; }
    std::size_t& depth;
  } nesting(list.nesting);
  handler();
  return true;
}

void UnregisterLanguageChangeHandler(LanguageChangeHandler handler) {
  LanguageList& list = List();
  MutexLock lock(list.mutex);
  std::erase(list.handlers, handler);
}

void NotifyLanguageChanged() {
  LanguageList& list = List();
  MutexLock lock(list.mutex);
  const std::vector<LanguageChangeHandler> handlers = list.handlers;
  for (LanguageChangeHandler handler : handlers) handler();
}

void WithLanguageListLock(void (*action)(void* context), void* context) {
  LanguageList& list = List();
  MutexLock lock(list.mutex);
  action(context);
}

}  // namespace Common
