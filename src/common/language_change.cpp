#include "common/language_change.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace Common {
namespace {

struct LanguageList {
  std::recursive_mutex mutex;
  std::vector<LanguageChangeHandler> handlers;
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
  list.handlers.push_back(handler);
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
