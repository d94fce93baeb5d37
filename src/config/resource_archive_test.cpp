/*
 * Covers the archive code from the side file's name to the process-wide archive. Most tests write
 * small ZIP files into a temporary directory and open them by path. The last one reads the archive
 * embedded in the test program itself and then switches the message catalog over to it, a change
 * that lasts for the rest of the process.
 */
#include "config/resource_archive.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "common/message_catalog.h"
#include "common/utf8.h"
#include "file/temp_dir_test_util.h"
#include "file/zip_builder_test_util.h"

namespace Common {
// The bounds of the built-in catalog, needed to show that a message text does not lie inside it.
extern const unsigned char kBuiltinMessageCatalog[];
extern const std::size_t kBuiltinMessageCatalogSize;
}  // namespace Common

namespace {

std::string AsText(const std::unique_ptr<unsigned char[]>& bytes, std::uint32_t size) {
  return bytes ? std::string(reinterpret_cast<const char*>(bytes.get()), size) : "<none>";
}

std::string EntryText(i_dir* archive, const char* name, const char* language) {
  std::uint32_t size = 0;
  auto bytes = ReadArchiveEntry(archive, name, language, &size);
  return AsText(bytes, size);
}

std::string ResourceText(const char* name) {
  std::uint32_t size = 0;
  auto bytes = ReadResource(name, &size);
  return AsText(bytes, size);
}

std::string ZipText(const std::vector<ZipTest::ZipEntrySpec>& entries, std::size_t prefix = 0,
                    std::size_t trailer = 0) {
  const ZipTest::Bytes bytes = ZipTest::Build(entries, prefix, trailer);
  return std::string(bytes.begin(), bytes.end());
}

// The rows cover a dot in a directory name, a dot at the end, an empty last component and a
// leading dot. The last two differ because only a dot at the start of the whole path is kept:
// ".prog" becomes ".prog.dat", but "/opt/.hidden" becomes "/opt/.dat".
TEST(ResourceArchiveTest, SideFileNameReplacesTheExtensionOfTheLastComponent) {
  const struct {
    const char16_t* path;
    const char16_t* expected;
  } cases[] = {
      {u"/opt/app/bin/prog", u"/opt/app/bin/prog.dat"},
      {u"/opt/app/bin/prog.bin", u"/opt/app/bin/prog.dat"},
      {u"/opt/app.d/prog", u"/opt/app.d/prog.dat"},
      {u"/opt/app/prog.", u"/opt/app/prog.dat"},
      {u"/opt/app/", u"/opt/app/.dat"},
      {u".prog", u".prog.dat"},
      {u"/opt/.hidden", u"/opt/.dat"},
  };
  for (const auto& c : cases) EXPECT_EQ(SideFileName(c.path), c.expected);
}

TEST(ResourceArchiveTest, SideFileWinsOverTheProgramFile) {
  TestTempDir dir;
  // The entry's text names the file it was stored in, so reading it tells which of the two files
  // was opened.
  const std::string program = dir.Write("prog.bin", ZipText({{"which", "program"}}, 4096, 2048));
  const Common::UString path = Common::AsciiToWide(program);

  auto archive = OpenResourceArchive(path.c_str());
  ASSERT_TRUE(archive);
  EXPECT_EQ(EntryText(archive.get(), "which", "en"), "program");

  // Added after the first open: the same path must now lead to the side file, which shows that
  // OpenResourceArchive looks afresh on each call.
  dir.Write("prog.dat", ZipText({{"which", "side file"}}));
  archive = OpenResourceArchive(path.c_str());
  ASSERT_TRUE(archive);
  EXPECT_EQ(EntryText(archive.get(), "which", "en"), "side file");

  // A side file that is no archive hides the program's archive.
  dir.Write("prog.dat", "not a zip archive");
  // The program file still holds a good archive, so a null result proves that it is not tried.
  EXPECT_FALSE(OpenResourceArchive(path.c_str()));
  EXPECT_FALSE(OpenResourceArchive(nullptr));
  EXPECT_FALSE(OpenResourceArchive(Common::AsciiToWide(dir / "absent").c_str()));
}

TEST(ResourceArchiveTest, EntriesAreReadWholeOrNotAtAll) {
  TestTempDir dir;
  Common::UString path = Common::AsciiToWide(
      dir.Write("a.dat", ZipText({{"resource.xml", "<resource/>"}, {"empty", ""}, {"odd", "method 12", 12}})));
  auto archive = OpenResourceArchive(path.c_str());
  ASSERT_TRUE(archive);
  // A marker value: it must survive the four failed reads below.
  std::uint32_t size = 77;
  EXPECT_EQ(ReadArchiveEntry(archive.get(), "empty", nullptr, &size), nullptr);
  // This entry exists but is stored with a method that the reader does not support, so it must
  // give null and not raw bytes.
  EXPECT_EQ(ReadArchiveEntry(archive.get(), "odd", nullptr, &size), nullptr);
  EXPECT_EQ(ReadArchiveEntry(archive.get(), "absent", nullptr, &size), nullptr);
  EXPECT_EQ(ReadArchiveEntry(nullptr, "resource.xml", nullptr, &size), nullptr);
  EXPECT_EQ(size, 77u);
  // Entry names are found without regard to case.
  EXPECT_EQ(EntryText(archive.get(), "RESOURCE.XML", nullptr), "<resource/>");
  EXPECT_TRUE(ReadArchiveEntry(archive.get(), "resource.xml", nullptr, nullptr));
  // A named language has no fallback to the plain entry, unlike the null language above.
  EXPECT_EQ(ReadArchiveEntry(archive.get(), "resource.xml", "de", nullptr), nullptr);
}

TEST(ResourceArchiveTest, HandleOperations) {
  TestTempDir dir;
  Common::UString path = Common::AsciiToWide(dir.Write("a.dat", ZipText({{"x", "0123456789"}})));
  // From here on the test owns raw pointers, as other users of these calls do, and must close both
  // itself.
  zip_file_impl* archive = OpenResourceArchive(path.c_str()).release();
  ri_file* file = OpenResourceEntry(archive, "x", "en");
  ASSERT_TRUE(file);
  std::uint64_t size = 0;
  EXPECT_TRUE(GetResourceFileSize(file, &size));
  EXPECT_EQ(size, 10u);
  // Smaller than the 10-byte entry, so one read fills it and leaves the file in mid-entry.
  char buffer[4];
  std::uint32_t count = 0;
  EXPECT_TRUE(ReadResourceFile(file, buffer, sizeof buffer, &count));
  EXPECT_EQ(count, 4u);
  // Rewinding after a read is not supported here and leaves an error in the file. The next read
  // fails because of that error, until it is taken out below.
  EXPECT_FALSE(RewindResourceFile(file));
  EXPECT_FALSE(ReadResourceFile(file, buffer, sizeof buffer, &count));
  const Common::Error::Bytes error = TakeResourceFileError(file);
  EXPECT_EQ(Common::Error::Deserialize(error.data.get(), error.size).GetCode(), FileErrors::kNotSupported);
  // Taking the error cleared it, so the file answers again.
  EXPECT_TRUE(GetResourceFileSize(file, &size));
  // The file is closed before the archive it came from.
  CloseResourceFile(file);
  CloseResourceArchive(archive);
  EXPECT_FALSE(GetResourceFileSize(nullptr, &size));
  EXPECT_FALSE(RewindResourceFile(nullptr));
  EXPECT_FALSE(ReadResourceFile(nullptr, buffer, 1, &count));
  EXPECT_FALSE(TakeResourceFileError(nullptr).data);
  CloseResourceFile(nullptr);
  CloseResourceArchive(nullptr);
}

// The test program carries the resource archive in its ".zip" section, as the
// server does.
TEST(ResourceArchiveTest, ProgramReadsItsOwnEmbeddedArchive) {
  zip_file_impl* archive = GetResourceArchive();
  ASSERT_TRUE(archive) << "no resource archive in the test program";
  // The same pointer again shows that the archive is opened once and shared.
  EXPECT_EQ(GetResourceArchive(), archive);

  std::uint32_t size = 0;
  auto catalog = ReadResource("tarvenhost.msg", &size);
  ASSERT_TRUE(catalog);
  EXPECT_TRUE(Common::IsValidMessageCatalogImage(catalog.get(), size));
  EXPECT_EQ(size, Common::kBuiltinMessageCatalogSize);

  const std::string xml = ResourceText("resource.xml");
  EXPECT_NE(xml.find("<string name=\"brand_name\">Veltora</string>"), std::string::npos);
  EXPECT_NE(xml.find("name=\"HAVE_ONLINE_BACKUP\""), std::string::npos);
  EXPECT_NE(xml.find("name=\"VELTORA_INTERNAL\""), std::string::npos);
  for (const char* name : {"schemes.zip", "qal_simple.json", "qal_v1.json"}) {
    // An empty entry would also give null, so this proves that each one has content.
    EXPECT_TRUE(ReadResource(name, &size)) << name;
  }

  // From now on the catalog comes from the archive, not from the program's
  // built-in copy.
  UseResourceArchive();
  const auto* text = static_cast<const unsigned char*>(Common::GetMessageString(Common::Msg::WordError));
  ASSERT_TRUE(text);
  EXPECT_TRUE(Common::IsInMessageCatalog(text));
  // The address is compared, not the text, because both copies may hold the same words.
  EXPECT_FALSE(text >= Common::kBuiltinMessageCatalog &&
               text < Common::kBuiltinMessageCatalog + Common::kBuiltinMessageCatalogSize);
  EXPECT_EQ(Common::UString(Common::GetMessageText(Common::Msg::WordError)), u"Error");
}

}  // namespace
