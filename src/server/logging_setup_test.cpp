/*
 * Tests the log formatters and the channel configurations they are used beside. The formatter
 * tests call the callbacks as the library would and release each returned block through Take. The
 * configuration tests save to bytes and load back, damage the bytes to provoke load errors, copy
 * between types, and inspect the records made for the library.
 */
#include "server/logging_setup.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/common_test_util.h"
#include "platform/logging/logging.h"
#include "server/channel_config.h"

namespace Http::Server {
namespace {

// Takes a text block handed back by a formatter.
std::string Take(char* block) {
  // A null block reads as empty text. The block is gone afterwards, so the caller's pointer must
  // not be taken twice.
  std::string text = block ? block : "";
  std::free(block);
  return text;
}

TEST(FormatLogFieldsTest, FieldsAreQuotedAndSeparated) {
  const char16_t* wide = u"w\u00E9";
  // Covers signed, truth, unsigned, wide text and narrow text values. The last entry only holds a
  // place until the double's bits are ready below.
  Logging_Field fields[] = {
      {"a", 5, static_cast<std::uint64_t>(-3), 0},
      {"b", 8, 1, 0},
      {"c", 1, 18446744073709551615ull, 0},
      {"d", 4, reinterpret_cast<std::uint64_t>(wide), 0},
      {"e", 7, reinterpret_cast<std::uint64_t>("n"), 0},
      {"f", 42, 7, 0},
  };
  double number = 1.5;
  // A field carries a double as its raw 64 bits, so 1.5 is copied into an integer of the same size
  // first.
  std::uint64_t bits;
  std::memcpy(&bits, &number, sizeof bits);
  fields[5] = {"f", 2, bits, 0};
  char* text = nullptr;
  FormatLogFields(u"m", fields, 6, &text);
  EXPECT_EQ(Take(text), "m; a=\"-3\", b=\"1\", c=\"18446744073709551615\", d=\"w\xC3\xA9\", e=\"n\", f=\"1.5\"");

  // A type the formatter does not know keeps its name and gets an empty value.
  Logging_Field unknown = {"x", 42, 7, 0};
  FormatLogFields(u"m", &unknown, 1, &text);
  EXPECT_EQ(Take(text), "m; x=\"\"");
}

TEST(FormatLogFieldsTest, NoCountGivesTheMessageAlone) {
  Logging_Field field = {"a", 0, 1, 0};
  char* text = nullptr;
  FormatLogFields(u"message", &field, 0, &text);
  EXPECT_EQ(Take(text), "message");
  FormatLogFields(u"message", &field, 1, nullptr);  // no output asked: nothing happens
}

TEST(FormatLogErrorTest, EmptyErrorAndHeadOnly) {
  const Common::Error empty;
  char* text = nullptr;
  // Both start at 7 so that the zeros expected below prove that they were written.
  std::uint16_t facility = 7, number = 7;
  FormatLogError("console", 4, &empty, &text, false, &facility, &number);
  EXPECT_EQ(Take(text), "Success");
  EXPECT_EQ(facility, 0);
  EXPECT_EQ(number, 0);

  // The code splits into facility 0x2A2 in the upper half and number 2 in the lower 16 bits.
  Common::Error error(0x2A20002, "Cannot listen", ERROR_LOCATION);
  error.AddReason(Common::Error(0x5, "deeper", ERROR_LOCATION));
  // With headOnly set, the added reason must not show up in the text.
  FormatLogError("console", 4, &error, &text, true, &facility, &number);
  EXPECT_EQ(Take(text), "Cannot listen");
  EXPECT_EQ(facility, 0x2A2);
  EXPECT_EQ(number, 2);

  // The full text names the channel and every reason; null facility and number pointers are
  // allowed.
  FormatLogError("console", 4, &error, &text, false, nullptr, nullptr);
  const std::string full = Take(text);
  EXPECT_NE(full.find("Cannot listen"), std::string::npos);
  EXPECT_NE(full.find("deeper"), std::string::npos);
  EXPECT_NE(full.find("console"), std::string::npos);

  // The call must leave text alone. It still holds the address Take has freed, so it must not be
  // read here.
  FormatLogError("console", 4, nullptr, &text, false, &facility, &number);  // nothing happens
}

TEST(ChannelConfigTest, DefaultConsoleConfigSavesItsTaggedForm) {
  std::vector<unsigned char> bytes;
  Logging::ConsoleConfig().Save(bytes);
  const unsigned char expected[] = {'d',  'w', 'r', 'd', 2,   0,   0,   0, 'b', 'o', 'o', 'l', 1,
                                    'd',  'w', 'r', 'd', 2,   0,   0,   0, 'd', 'w', 'r', 'd', 0xF4,
                                    0x08, 0,   0,   's', 't', 'r', ' ', 0, 0,   0,   0};
  EXPECT_EQ(bytes, std::vector<unsigned char>(std::begin(expected), std::end(expected)));
}

TEST(ChannelConfigTest, LogScopeRoundTripAndShortData) {
  Logging::LogScopeConfig scope;
  scope.name = "box";
  scope.folder = "/usr/local/Veltora/Lumvarin";
  scope.fileName = "lumvarin.log";
  scope.sizeLimit = 104857600;
  scope.fileCount = 100;
  scope.last = true;
  std::vector<unsigned char> bytes;
  scope.Save(bytes);

  Logging::LogScopeConfig loaded;
  Logging::ByteReader reader(bytes.data(), bytes.size());
  loaded.Load(reader);
  EXPECT_EQ(loaded.GetType(), 7u);
  EXPECT_EQ(loaded.name, "box");
  EXPECT_EQ(loaded.folder, scope.folder);
  EXPECT_EQ(loaded.fileName, "lumvarin.log");
  // The test never sets the extension, so "log" is the default that was saved with the rest.
  EXPECT_EQ(loaded.extension, "log");
  EXPECT_EQ(loaded.sizeLimit, 104857600u);
  EXPECT_EQ(loaded.fileCount, 100u);
  EXPECT_TRUE(loaded.last);

  // One byte too few breaks the load at the very end, and the reported position equals the
  // shortened length.
  Logging::ByteReader shortReader(bytes.data(), bytes.size() - 1);
  try {
    Logging::LogScopeConfig().Load(shortReader);
    ADD_FAILURE() << "short data loaded";
  } catch (const Logging::LoadError& error) {
    EXPECT_EQ(error.Position(), bytes.size() - 1);
  }
  // Spoils the first byte, so the load fails on the tag before it reaches any value.
  bytes[4 * 0] = 'x';  // the first tag
  Logging::ByteReader badTag(bytes.data(), bytes.size());
  EXPECT_THROW(Logging::LogScopeConfig().Load(badTag), Logging::LoadError);
}

TEST(ChannelConfigTest, CopyFromAnotherTypeIsReportedAndGoesOn) {
  Logging::ConsoleConfig console;
  console.level = 4;
  console.name = "c";
  Logging::LogScopeConfig scope;
  Common::Testing::AssertRecorder asserts;
  // Source and target differ in type: the assertion is recorded, the shared level is still copied,
  // and the target keeps its own type 7.
  scope.CopyFrom(console);
  EXPECT_TRUE(asserts.Saw("GetType() == source.GetType()"));
  EXPECT_EQ(scope.level, 4u);
  EXPECT_EQ(scope.GetType(), 7u);
}

TEST(ChannelConfigTest, RecordsPointIntoTheConfiguration) {
  Logging::LogScopeConfig scope;
  scope.level = 1;
  scope.folder = "/f";
  scope.fileName = "lumvarin.log";
  auto* record = static_cast<_log_logscope_config*>(scope.ToChannelStruct());
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->common.size, 72u);
  EXPECT_EQ(record->common.type, 7u);
  EXPECT_EQ(record->common.enabled, 1);
  EXPECT_EQ(record->common.level, 1u);
  EXPECT_EQ(record->common.flags, 0xF4u);
  EXPECT_STREQ(record->common.name, "");
  // This compares addresses, not text: the record borrows the string from scope, so scope must
  // stay alive and unchanged while the record is used.
  EXPECT_EQ(record->folder, scope.folder.c_str());
  EXPECT_STREQ(record->fileName, "lumvarin.log");
  EXPECT_STREQ(record->extension, "log");
  // Neither limit was set above, so 1048576 and 10 are the defaults.
  EXPECT_EQ(record->sizeLimit, 1048576u);
  EXPECT_EQ(record->fileCount, 10u);
  EXPECT_EQ(record->reserved, 1u);
  Logging_FreeChannelConfig(record);

  // The configuration is a temporary that dies with this statement, leaving the record's borrowed
  // strings dangling; only its numbers may be read below.
  auto* console = static_cast<_log_console_channel_config*>(Logging::ConsoleConfig().ToChannelStruct());
  ASSERT_NE(console, nullptr);
  EXPECT_EQ(console->size, 32u);
  EXPECT_EQ(console->type, 2u);
  EXPECT_EQ(console->flags, 0x8F4u);
  EXPECT_EQ(console->level, 2u);
  Logging_FreeChannelConfig(console);
}

}  // namespace
}  // namespace Http::Server
