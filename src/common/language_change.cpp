#include "common/language_change.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace Common {
namespace {

struct LanguageList {
  std::recursive_mutex mutex;
  std::vector<LanguageChangeHandler> handlers;
  // Registrations whose handler is running its first run right now.
  std::size_t nesting = 0;
};

LanguageList& List() {
  // Never destroyed: handlers may be unregistered from exit hooks.
  static LanguageList* list = new LanguageList;
  return *list;
}

}  // namespace

bool RegisterLanguageChangeHandler(LanguageChangeHandler handler) {
  LanguageList& list = List();
  std::lock_guard<std::recursive_mutex> lock(list.mutex);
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
  std::lock_guard<std::recursive_mutex> lock(list.mutex);
  std::erase(list.handlers, handler);
}

void NotifyLanguageChanged() {
  LanguageList& list = List();
  std::lock_guard<std::recursive_mutex> lock(list.mutex);
  const std::vector<LanguageChangeHandler> handlers = list.handlers;
  for (LanguageChangeHandler handler : handlers) handler();
}

void WithLanguageListLock(void (*action)(void* context), void* context) {
  LanguageList& list = List();
  std::lock_guard<std::recursive_mutex> lock(list.mutex);
  action(context);
}

}  // namespace Common
