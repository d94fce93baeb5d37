/*
 * Works out which languages the user interface prefers and keeps them in one process-wide list.
 * The first use of the context reads the system setting from the language file or LANG, reduces it
 * to a short language name, and adds fallbacks. Later reads copy the list, and a change replaces
 * it, both inside the lock of the language-change list. A change also runs the handlers within
 * that same locked call, so they start with the new list already in place.
 */
#include "config/ui_languages.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "common/language_change.h"
#include "common/safe_close.h"

namespace {

struct Normalisation {
  const char* prefix;
  const char* language;
};
// No prefix here begins another, so the order of the rows does not affect the result.
// "zh_HK.UTF-8" matches "zh_HK" and gives "zh_TW", while "zh_CN" matches no row and is cut to
// "zh".
constexpr Normalisation kNormalisations[] = {
    {"zh_TW", "zh_TW"}, {"zh_HK", "zh_TW"}, {"zh_MO", "zh_TW"}, {"zh_Hant", "zh_TW"},
    {"en_UK", "en_GB"}, {"es_ES", "es_ES"}, {"pt_BR", "pt_BR"}, {"en_GB", "en_GB"},
};

struct Fallback {
  const char* language;
  const char* fallback;
};
constexpr Fallback kFallbacks[] = {{"zh_TW", "zh"}, {"es", "es_ES"}, {"pt_BR", "pt"}};

constexpr std::size_t kTextLimit = 31;

// The text of the language file after its first 5 bytes, line end included,
// when more than one byte follows; else empty.
bool ReadLanguageFile(const char* path, std::string& text) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // Seeking past the end of a regular file succeeds, so a file shorter than five bytes is only
  // noticed by the read below, which then returns 0.
  if (::lseek(fd, 5, SEEK_CUR) <= 0) {
    SafeClose(fd);
    return false;
  }
  char buffer[kTextLimit + 1] = {};
  const ssize_t got = ::read(fd, buffer, kTextLimit);
  SafeClose(fd);
  if (got <= 1) return false;
  text.assign(buffer, static_cast<std::size_t>(got));
  return true;
}

}  // namespace

std::string NormalizeLanguageName(const char* text) {
  if (!text || !text[0] || !text[1]) return {};
  for (const Normalisation& row : kNormalisations) {
    if (std::strncmp(text, row.prefix, std::strlen(row.prefix)) == 0) return row.language;
  }
  return std::string(text, 2);
}

std::vector<std::string> GetSystemLanguages(const char* languageFile) {
  std::string text;
  if (!languageFile || !ReadLanguageFile(languageFile, text)) {
    const char* lang = std::getenv("LANG");
    if (!lang) return {};
    text.assign(lang, std::min(std::strlen(lang), kTextLimit));
  }
  return {NormalizeLanguageName(text.c_str())};
}

std::vector<std::string> ExpandLanguages(const std::vector<std::string>& system) {
  std::vector<std::string> chosen = system;
  // A list holding only an empty string, as LANG="C" produces, counts as naming no language.
  if (std::none_of(chosen.begin(), chosen.end(), [](const std::string& l) { return !l.empty(); })) chosen = {"en"};
  std::vector<std::string> languages;
  const auto add = [&languages](const std::string& language) {
    if (std::find(languages.begin(), languages.end(), language) == languages.end()) languages.push_back(language);
  };
  // The loop walks the chosen languages, not the growing result, so a fallback is not itself
  // expanded.
  for (const std::string& language : chosen) {
    add(language);
    for (const Fallback& f : kFallbacks) {
      if (language == f.language) add(f.fallback);
    }
  }
  return languages;
}

LocalizationContext& GetLocalizationContext() {
  // Never destroyed: handlers and lookups may still run while the process exits.
  static auto* context = new LocalizationContext{ExpandLanguages(GetSystemLanguages())};
  return *context;
}

std::vector<std::string> GetUILanguages() {
  LocalizationContext& context = GetLocalizationContext();
  std::vector<std::string> languages;
  struct Copy {
    LocalizationContext& context;
    std::vector<std::string>& out;
  } copy{context, languages};
  // The callback captures nothing; the context and the result reach it through the void pointer.
  Common::WithLanguageListLock(
      [](void* c) {
        auto& copy = *static_cast<Copy*>(c);
        copy.out = copy.context.languages;
      },
      &copy);
  return languages;
}

bool SetUILanguage(const char* language) {
  const std::string normalized = NormalizeLanguageName(language);
  if (normalized.empty()) return false;
  LocalizationContext& context = GetLocalizationContext();
  struct Change {
    LocalizationContext& context;
    const std::string& language;
  } change{context, normalized};
  Common::WithLanguageListLock(
      [](void* c) {
        auto& change = *static_cast<Change*>(c);
        // The whole list is compared: with {"zh_TW", "zh"} in place, setting "zh_TW" still drops
        // the fallback and notifies.
        if (change.context.languages == std::vector<std::string>{change.language}) return;
        change.context.languages = {change.language};
        Common::NotifyLanguageChanged();
      },
      &change);
  return true;
}
