/*
 * Runs the loader on an in-memory entry that a test can swap between lookups, with a counter
 * showing when it was opened again. Replacing the text has no effect until NotifyLanguageChanged
 * is called and another lookup follows. The last test goes through the process-wide loader and the
 * program's own resources instead.
 */
#include "config/xml_resource.h"

#include <gtest/gtest.h>

#include "common/common_test_util.h"
#include "common/language_change.h"
#include "config/string_file_test_util.h"

namespace {

using Common::UString;

// Serves as the opener's context. An empty `current` stands for a missing entry.
struct Entries {
  std::string current;
  int opens = 0;
};

std::unique_ptr<i_file> OpenEntry(void* context, const char* name) {
  auto* entries = static_cast<Entries*>(context);
  // Counted before the checks, so attempts that give no file count too.
  ++entries->opens;
  if (std::string(name) != "resource.xml" || entries->current.empty()) return nullptr;
  return std::make_unique<ConfigTesting::StringFile>(entries->current);
}

// Covers the awkward cases together: a "name" on an element that is not a "string", two elements
// of the same name with the first one empty, and a text split by a child.
const char kShipped[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<resource version=\"3\">\n"
    "  <string name=\"brand_name\">Veltora</string>\n"
    "  <product-family name=\"x\">ignored</product-family>\n"
    "  <string name=\"HAVE_ONLINE_BACKUP\"></string>\n"
    "  <string name=\"HAVE_ONLINE_BACKUP\">second</string>\n"
    "  <string name=\"nested\">before<b/>after</string>\n"
    "</resource>\n";

class ResourceStringsTest : public ::testing::Test {
 protected:
  // Runs before the members are destroyed, so entries_ outlives the loader that points to it. A
  // loader_ still null is fine, as deleting null does nothing.
  void TearDown() override { Common::DestroyResourceLoader(loader_); }
  Entries entries_{kShipped};
  Common::ResourceLoader* loader_ = nullptr;
};

TEST_F(ResourceStringsTest, FindsTextsByExactName) {
  loader_ = Common::LoadXmlResourceWith(OpenEntry, &entries_, "resource.xml");
  ASSERT_NE(loader_, nullptr);
  EXPECT_EQ(UString(Common::FindResourceString(loader_, "brand_name")), u"Veltora");
  // The first of the two equal names wins, and its empty text must come back as an empty string,
  // not as null.
  const Common::UChar* flag = Common::FindResourceString(loader_, "HAVE_ONLINE_BACKUP");
  ASSERT_NE(flag, nullptr);
  EXPECT_EQ(UString(flag), u"");
  EXPECT_EQ(UString(Common::GetResourceRootAttribute(loader_, "version")), u"3");
  EXPECT_EQ(Common::GetResourceRootAttribute(loader_, "missing"), nullptr);
  EXPECT_EQ(entries_.opens, 1);  // parsed once while the language stays

  Common::Testing::AssertRecorder recorder;
  // Case matters in names. The search runs through all children and ends in SAFE_ASSERT(false),
  // whose text the recorder sees.
  EXPECT_EQ(Common::FindResourceString(loader_, "BRAND_NAME"), nullptr);
  EXPECT_TRUE(recorder.Saw("false"));
  EXPECT_EQ(UString(Common::FindResourceString(loader_, "nested")), u"before");
  EXPECT_TRUE(recorder.Saw("(*iter)->Text.size() == 1"));
  EXPECT_EQ(Common::FindResourceString(nullptr, "brand_name"), nullptr);
}

TEST_F(ResourceStringsTest, ALanguageChangeParsesAgainAndKeepsOldTexts) {
  loader_ = Common::LoadXmlResourceWith(OpenEntry, &entries_, "resource.xml");
  ASSERT_NE(loader_, nullptr);
  const Common::UChar* before = Common::FindResourceString(loader_, "brand_name");
  entries_.current = "<resource><string name=\"brand_name\">Veltora GmbH</string></resource>";
  Common::NotifyLanguageChanged();
  EXPECT_EQ(UString(Common::FindResourceString(loader_, "brand_name")), u"Veltora GmbH");
  EXPECT_EQ(UString(before), u"Veltora");  // still readable

  // The unclosed document fails to parse, and the lookup must then give null instead of falling
  // back to the previous text. The opens are the first load plus one for each of the two changes,
  // 3 in all.
  entries_.current = "<resource><string>";
  Common::NotifyLanguageChanged();
  EXPECT_EQ(Common::FindResourceString(loader_, "brand_name"), nullptr);
  EXPECT_EQ(entries_.opens, 3);
}

TEST_F(ResourceStringsTest, MalformedOrMissingEntryGivesNoLoader) {
  // The end tag does not match the open <string>, so the first parse fails and no loader is left
  // to destroy.
  entries_.current = "<resource><string name=\"brand_name\">Veltora</resource>";
  EXPECT_EQ(Common::LoadXmlResourceWith(OpenEntry, &entries_, "resource.xml"), nullptr);
  entries_.current.clear();
  EXPECT_EQ(Common::LoadXmlResourceWith(OpenEntry, &entries_, "resource.xml"), nullptr);
}

TEST(ResourceStrings, ProgramResourcesNameTheBrand) {
  const Common::UChar* brand = Common::GetResourceString("brand_name");
  ASSERT_NE(brand, nullptr);
  EXPECT_EQ(UString(brand), u"Veltora");
  // Compares pointers, not texts: an equal address shows that the document was not parsed again.
  EXPECT_EQ(Common::GetResourceString("brand_name"), brand);  // the same text while the language stays
  const Common::UChar* flag = Common::GetResourceString("HAVE_ONLINE_BACKUP");
  ASSERT_NE(flag, nullptr);
  EXPECT_EQ(UString(flag), u"");
}

}  // namespace
