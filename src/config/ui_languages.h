// User-interface languages: the ordered list of languages whose variants of a
// resource entry are preferred, decided once per process from the system's
// language setting ("/etc/i18n", else LANG), with fallbacks (zh_TW → zh,
// es → es_ES, pt_BR → pt); "en" when the system names none. The list shares
// the lock of the language-change list (common/language_change.h): handlers
// run under it, and a change of the list runs every handler.
#pragma once

#include <string>
#include <vector>

struct LocalizationContext {
  // Most preferred first, no duplicates, never empty. Read and changed only
  // under the language-change list's lock.
  std::vector<std::string> languages;
};

// The process-wide context, built on the first call.
LocalizationContext& GetLocalizationContext();
// A copy of the current languages, taken under the lock.
std::vector<std::string> GetUILanguages();

// Null or a text of at most one character: empty. Else the language of the
// first matching prefix (zh_TW, zh_HK, zh_MO, zh_Hant → zh_TW; en_UK, en_GB →
// en_GB; es_ES; pt_BR), else the text's first two characters.
std::string NormalizeLanguageName(const char* text);

inline constexpr const char* kSystemLanguageFile = "/etc/i18n";
// The normalised system language as a list of at most one: the text of
// `languageFile` after its first 5 bytes (when more than one byte follows),
// else LANG (when set, even empty), else nothing.
std::vector<std::string> GetSystemLanguages(const char* languageFile = kSystemLanguageFile);
// The context's list for the system languages: each language followed by its
// fallback, without duplicates; "en" when no language is non-empty.
std::vector<std::string> ExpandLanguages(const std::vector<std::string>& system);

// Makes the normalised `language` the only language and runs every
// language-change handler; nothing runs when it already is the only one.
// False for a text that normalises to empty.
bool SetUILanguage(const char* language);
