// The language-change list: functions run whenever the user-interface
// language changes. The message catalog and the resource strings reload
// through it. Handlers run under the list's lock.
#pragma once

namespace Common {

using LanguageChangeHandler = void (*)();

// Adds the handler if it is not in the list yet and, when it was added, runs
// it at once. Returns true when it was added. A handler registered from
// inside another handler's first run is placed before that handler.
bool RegisterLanguageChangeHandler(LanguageChangeHandler handler);
void UnregisterLanguageChangeHandler(LanguageChangeHandler handler);
// Runs every handler in registration order (called when the language changes).
void NotifyLanguageChanged();

// Runs `action` under the list's lock, so language detection and handler runs
// never interleave.
void WithLanguageListLock(void (*action)(void* context), void* context);

}  // namespace Common
