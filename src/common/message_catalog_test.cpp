/*
 * Tests the catalog in two stages: lookups and layout of the image in use, then reloading through
 * a replaced reader. The reload tests put bytes in g_image, install ReadTestImage and call
 * NotifyLanguageChanged, which makes the catalog fetch them. An accepted image changes what
 * lookups return; a refused one leaves a message on stderr and the built-in texts.
 */
#include "common/message_catalog.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/language_change.h"

namespace Common {
namespace {

// Copies the bytes instead of casting the pointer, so the address needs no 4-byte alignment.
std::uint32_t U32(const void* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

TEST(MessageCatalogTest, FirstLookupKeepsErrnoAndFindsTheWords) {
  errno = 1234;
  const void* text = GetMessageString(Msg::WordError);
  EXPECT_EQ(errno, 1234);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(UString(static_cast<const UChar*>(text)), u"Error");
  // Entries need not be UTF-16: this one is read as a narrow string, while WordError above is read
  // as UChar units.
  EXPECT_STREQ(static_cast<const char*>(GetMessageString(404)), "windows-850");
  EXPECT_EQ(UString(GetMessageText(Msg::FamilySettingsKey)), u"Software\\Veltora\\Fenwold\\Settings");
}

TEST(MessageCatalogTest, BuiltCatalogHasTheFixedLayout) {
  // Find the image start from entry 0's slot: its text follows the slot table.
  const auto* text0 = static_cast<const unsigned char*>(GetMessageString(0));
  // The header takes 8 bytes and each slot 4, so with 3180 entries the first text starts at 8 +
  // 12720 = 12728. Stepping back that far gives the image start only while entry 0's text comes
  // first after the table.
  const auto* image = text0 - 8 - 4 * kMessageCatalogEntryCount;
  EXPECT_EQ(U32(image + 4), 3180u);
  EXPECT_TRUE(IsValidMessageCatalogImage(image, U32(image)));
  EXPECT_TRUE(IsInMessageCatalog(text0));
  // The first header word is the total size, so the last byte is inside and the one after it is
  // outside.
  EXPECT_TRUE(IsInMessageCatalog(image + U32(image) - 1));
  EXPECT_FALSE(IsInMessageCatalog(image + U32(image)));
  EXPECT_EQ(GetMessageString(kMessageCatalogEntryCount), nullptr);
}

std::vector<unsigned char> g_image;

std::unique_ptr<unsigned char[]> ReadTestImage(std::size_t& size) {
  size = g_image.size();
  if (g_image.empty()) return nullptr;
  std::unique_ptr<unsigned char[]> copy(new unsigned char[size]);
  std::memcpy(copy.get(), g_image.data(), size);
  return copy;
}

// An image with the given count whose every entry is the text `word`.
std::vector<unsigned char> MakeImage(std::uint32_t count, const std::u16string& word) {
  std::vector<unsigned char> image(8 + 4 * count);
  for (std::uint32_t i = 0; i < count; ++i) {
    // A slot holds the distance from itself to its text, not an offset from the image start. With
    // count 3 the text is at 20: slot 0 at 8 holds 12, slot 2 at 16 holds 4.
    const std::uint32_t distance = static_cast<std::uint32_t>(8 + 4 * count - (8 + 4 * i));
    std::memcpy(&image[8 + 4 * i], &distance, 4);
  }
  for (char16_t c : word) {
    image.push_back(static_cast<unsigned char>(c));
    image.push_back(static_cast<unsigned char>(c >> 8));
  }
  image.push_back(0);
  image.push_back(0);
  // The header is filled in last because the total size is known only after the text and its
  // two-byte terminator are in place.
  const std::uint32_t size = static_cast<std::uint32_t>(image.size());
  std::memcpy(&image[0], &size, 4);
  std::memcpy(&image[4], &count, 4);
  return image;
}

class CatalogReloadTest : public ::testing::Test {
 protected:
  void SetUp() override { GetMessageString(0); }
  // The reader is removed before the notification, so the reload no longer sees g_image and the
  // next test does not inherit its texts.
  void TearDown() override {
    SetMessageCatalogReader(nullptr);
    NotifyLanguageChanged();
  }
};

TEST_F(CatalogReloadTest, LanguageChangeLoadsTheNewImageAndOldTextsStayValid) {
  const UChar* before = GetMessageText(Msg::WordError);
  g_image = MakeImage(kMessageCatalogEntryCount, u"Fehler");
  SetMessageCatalogReader(ReadTestImage);
  NotifyLanguageChanged();
  EXPECT_EQ(UString(GetMessageText(Msg::WordError)), u"Fehler");
  EXPECT_EQ(UString(before), u"Error");
}

TEST_F(CatalogReloadTest, ImageWithAnotherCountOrSizeIsRefusedWithAMessage) {
  std::vector<std::vector<unsigned char>> bad;
  bad.push_back(MakeImage(3179, u"x"));
  bad.push_back(MakeImage(kMessageCatalogEntryCount, u"x"));
  bad.back().push_back(0);  // size field no longer matches
  // Shorter than the 8-byte header, so there is not even a complete count to read. The empty image
  // after it makes ReadTestImage return null.
  bad.push_back({1, 2, 3});
  bad.push_back({});
  for (const auto& image : bad) {
    g_image = image;
    EXPECT_FALSE(IsValidMessageCatalogImage(image.data(), image.size()));
    SetMessageCatalogReader(ReadTestImage);
    ::testing::internal::CaptureStderr();
    NotifyLanguageChanged();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("tarvenhost.msg"), std::string::npos);
    EXPECT_EQ(UString(GetMessageText(Msg::WordError)), u"Error");  // built-in catalog
  }
}

}  // namespace
}  // namespace Common
