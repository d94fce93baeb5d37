/*
 * Checks the path from a system language setting to the preferred list, and from that list to the
 * archive entry that gets opened. One fixture saves and restores LANG, the other the process-wide
 * language list, because both outlive a single test. Archives are built in memory, so variant
 * lookup runs against known entries. The last test counts handler runs to tell a real language
 * change from a repeated one.
 */
#include "config/ui_languages.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/language_change.h"
#include "config/resource_archive.h"
#include "file/temp_dir_test_util.h"
#include "file/zip_builder_test_util.h"

namespace {

using Languages = std::vector<std::string>;

TEST(UiLanguagesTest, NormalizesLanguageNames) {
  const struct {
    const char* text;
    const char* expected;
  } cases[] = {
      {nullptr, ""},
      {"", ""},
      {"C", ""},
      {"POSIX", "PO"},
      {"zh_HK.UTF-8", "zh_TW"},
      {"zh_MO", "zh_TW"},
      {"zh_Hant_TW", "zh_TW"},
      {"zh_CN.UTF-8", "zh"},
      {"en_UK.UTF-8", "en_GB"},
      {"en_GB", "en_GB"},
      {"en_US.UTF-8", "en"},
      {"es_ES.UTF-8", "es_ES"},
      {"es_MX.UTF-8", "es"},
      {"pt_BR", "pt_BR"},
      {"de_DE.UTF-8", "de"},
      {"de\n", "de"},
  };
  // A null text cannot be streamed as a C string, so the failure message names it instead.
  for (const auto& c : cases) EXPECT_EQ(NormalizeLanguageName(c.text), c.expected) << (c.text ? c.text : "null");
}

// Sets LANG for one test and restores it after.
class LangEnvironment : public ::testing::Test {
 protected:
  void SetUp() override {
    // The optional keeps an unset LANG apart from an empty one, so TearDown can restore either
    // state exactly.
    if (const char* lang = getenv("LANG")) saved_ = lang;
  }
  void TearDown() override {
    if (saved_)
      setenv("LANG", saved_->c_str(), 1);
    else
      unsetenv("LANG");
  }
  static void SetLang(const char* value) {
    if (value)
      setenv("LANG", value, 1);
    else
      unsetenv("LANG");
  }

  TestTempDir dir_;

 private:
  std::optional<std::string> saved_;
};

TEST_F(LangEnvironment, LanguagesFollowLangWithFallbacks) {
  // No file of this name is created, so the lookup has to fall through to LANG.
  const std::string noFile = dir_ / "absent";
  const struct {
    const char* lang;
    Languages expected;
  } cases[] = {
      {"zh_HK.UTF-8", {"zh_TW", "zh"}},
      {"es_MX.UTF-8", {"es", "es_ES"}},
      {"es_ES.UTF-8", {"es_ES"}},
      {"pt_BR", {"pt_BR", "pt"}},
      {"de_DE.UTF-8", {"de"}},
      {"C", {"en"}},
      {"", {"en"}},
      {nullptr, {"en"}},
      {"POSIX", {"PO"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lang ? c.lang : "unset");
    SetLang(c.lang);
    EXPECT_EQ(ExpandLanguages(GetSystemLanguages(noFile.c_str())), c.expected);
  }
  SetLang(nullptr);
  // Unset and empty LANG differ at this level, giving no entry and one empty entry.
  // ExpandLanguages turns both into "en".
  EXPECT_TRUE(GetSystemLanguages(noFile.c_str()).empty());
  SetLang("");
  EXPECT_EQ(GetSystemLanguages(noFile.c_str()), Languages{""});
}

TEST_F(LangEnvironment, LanguageFileWinsWhenItHoldsText) {
  SetLang("de_DE.UTF-8");
  const struct {
    const char* content;
    Languages expected;
  } cases[] = {
      {"LANG=zh_HK.UTF-8\n", {"zh_TW", "zh"}},
      {"LANG=fr", {"fr"}},
      {"LANG=x", {"de"}},  // one byte after the five skipped: not used
      {"LANG", {"de"}},
      {"", {"de"}},
  };
  // "LANG=fr" leaves two bytes after the skipped five, which is just enough to be used. "LANG" has
  // four bytes, so the read after the seek finds nothing and LANG from the environment decides.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    const std::string path = dir_.Write("i18n", c.content);
    EXPECT_EQ(ExpandLanguages(GetSystemLanguages(path.c_str())), c.expected);
  }
}

// Replaces the process's languages for one test.
class LanguageList : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = GetUILanguages(); }
  void TearDown() override { Set(saved_); }
  // Writes the list directly under the lock. Unlike SetUILanguage it can install several
  // languages, does not normalise them and runs no handler, so preparing or restoring a test
  // leaves the change counter alone.
  static void Set(const Languages& languages) {
    auto* context = &GetLocalizationContext();
    struct Args {
      LocalizationContext* context;
      const Languages* languages;
    } args{context, &languages};
    Common::WithLanguageListLock(
        [](void* a) {
          auto* args = static_cast<Args*>(a);
          args->context->languages = *args->languages;
        },
        &args);
  }

 private:
  Languages saved_;
};

std::unique_ptr<zip_file_impl> Archive(const std::vector<ZipTest::ZipEntrySpec>& entries) {
  // Each block of bytes sits behind its own pointer, so growth of the vector moves the pointers
  // but not the data that earlier archives read from.
  static std::vector<std::unique_ptr<ZipTest::Bytes>> keep;  // the archives' bytes outlive them
  keep.push_back(std::make_unique<ZipTest::Bytes>(ZipTest::Build(entries)));
  return CreateZipDir(
      std::make_unique<buf_ifile<unsigned char>>(keep.back()->data(), static_cast<std::int64_t>(keep.back()->size())));
}

std::string ReadText(ri_file* file) {
  // Takes ownership of the file, so callers can pass the result of a lookup straight in, null
  // included.
  std::unique_ptr<ri_file> owner(file);
  if (!owner) return "<none>";
  std::string text(static_cast<std::size_t>(owner->GetSize()), '\0');
  owner->Read(text.data(), text.size());
  return owner->HasError() ? "<error>" : text;
}

TEST_F(LanguageList, FindsTheVariantOfTheFirstLanguageThatHasOne) {
  auto archive = Archive({{"resource.xml", "plain"}, {"zh/resource.xml", "zh"}, {"zh_TW/other.xml", "zh_TW"}});
  ASSERT_TRUE(archive);
  // "resource.xml" has no zh_TW variant, so the search moves on to the second language, while
  // "other.xml" is found under the first.
  Set({"zh_TW", "zh"});
  char language[8] = "?";
  EXPECT_EQ(ReadText(FindLocalizedEntry(archive.get(), "resource.xml", language, sizeof language)), "zh");
  EXPECT_STREQ(language, "zh");
  char small[3] = "?";
  EXPECT_EQ(ReadText(FindLocalizedEntry(archive.get(), "other.xml", small, sizeof small)), "zh_TW");
  EXPECT_STREQ(small, "zh");  // "zh_TW" cut to the buffer

  Set({"de"});
  // No "de" variant exists, so the plain entry is opened and reported as "en".
  EXPECT_EQ(ReadText(FindLocalizedEntry(archive.get(), "resource.xml", language, sizeof language)), "plain");
  EXPECT_STREQ(language, "en");
  EXPECT_EQ(ReadText(FindLocalizedEntry(archive.get(), "absent.xml", nullptr, 0)), "<none>");
  FindResourceLanguage(archive.get(), "resource.xml", language, sizeof language);
  EXPECT_STREQ(language, "en");
  FindResourceLanguage(nullptr, "resource.xml", language, 0);  // nothing at all

  // "en" names the plain entry here, and the comparison is case-sensitive: "EN" finds nothing.
  EXPECT_EQ(ReadText(OpenLanguageEntry(archive.get(), "resource.xml", "en")), "plain");
  EXPECT_EQ(ReadText(OpenLanguageEntry(archive.get(), "resource.xml", "EN")), "<none>");
  EXPECT_EQ(ReadText(OpenLanguageEntry(archive.get(), "resource.xml", "")), "<none>");
  EXPECT_EQ(ReadText(OpenLanguageEntry(archive.get(), "resource.xml", nullptr)), "<none>");
}

// The handler is a plain function without an argument, so its count has to live outside the test.
int g_changes = 0;
void CountChange() { ++g_changes; }

TEST_F(LanguageList, SettingTheLanguageRunsTheHandlersOnlyOnAChange) {
  Set({"de"});
  g_changes = 0;
  Common::RegisterLanguageChangeHandler(CountChange);
  // Registering runs the new handler once, so the count starts at 1 before any language is set.
  EXPECT_EQ(g_changes, 1);
  // "de_DE" normalises to "de", which is already the only language, so the count stays the same.
  EXPECT_TRUE(SetUILanguage("de_DE"));
  EXPECT_EQ(g_changes, 1);
  EXPECT_TRUE(SetUILanguage("zh_HK"));
  EXPECT_EQ(g_changes, 2);
  EXPECT_EQ(GetUILanguages(), Languages{"zh_TW"});  // no fallback added
  EXPECT_FALSE(SetUILanguage("x"));
  EXPECT_FALSE(SetUILanguage(nullptr));
  EXPECT_EQ(g_changes, 2);
  // The handler list belongs to the process; a handler left in it would also be run by later
  // changes.
  Common::UnregisterLanguageChangeHandler(CountChange);
}

}  // namespace
