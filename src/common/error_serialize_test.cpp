/*
 * Pins down the byte form of an error chain and what reading it back yields. Some tests compare
 * the writer's output byte for byte, others send a chain through Serialize and Deserialize, and
 * the rest feed hand-made or shortened bytes to the reader. The shared rule for bad input is that
 * a fault in a later record keeps the records before it, while a fault in the first gives the
 * empty error.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/utf8.h"

namespace Common {
namespace {

std::vector<unsigned char> Bytes(const Error& e) {
  Error::Bytes bytes = Error::Serialize(e);
  return {bytes.data.get(), bytes.data.get() + bytes.size};
}

void Append(std::vector<unsigned char>& v, const std::string& s) { v.insert(v.end(), s.begin(), s.end()); }

const ErrorLocation kSite{0x1122334455667788ull, "src/x.cpp", "F", 27};

TEST(ErrorSerializeTest, EmptyErrorIsOneVersionByte) {
  EXPECT_EQ(Bytes(Error()), std::vector<unsigned char>{0x01});
  const unsigned char one = 0x01;
  EXPECT_TRUE(Error::Deserialize(&one, 1).IsSuccess());
}

TEST(ErrorSerializeTest, PlainErrorIsByteExact) {
  // The version, the code 0x4000E and the location id, low bytes first, and then the lone 0 byte
  // of an empty text.
  std::vector<unsigned char> expected = {0x01, 0x0E, 0x00, 0x04, 0x00, 0x88, 0x77,
                                         0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0x00};
  // The explicit lengths are needed because the literals contain 0 bytes: "$module", its 0 and the
  // type letter make 9.
  Append(expected, std::string("$module\0A", 9) + "tarvenhost_dulma64_122" + std::string(1, '\0'));
  Append(expected, std::string("$file\0A", 7) + "src/x.cpp" + std::string(1, '\0'));
  Append(expected, std::string("$func\0A", 7) + "F" + std::string(1, '\0'));
  Append(expected, std::string("$line\0N", 7) + std::string("\x1B\0\0\0\0\0\0\0", 8));
  expected.push_back(0x00);
  EXPECT_EQ(Bytes(Error(0x4000E, kSite)), expected);
}

TEST(ErrorSerializeTest, LineZeroAndNoFileLeaveOutTheirEntries) {
  // The id 5 is still written, since it belongs to the fixed part of a record; only the three
  // named entries can be left out.
  std::vector<unsigned char> bytes = Bytes(Error(0x4000E, ErrorLocation{5, nullptr, nullptr, 0}));
  const std::string text(bytes.begin(), bytes.end());
  EXPECT_EQ(text.find("$file"), std::string::npos);
  EXPECT_EQ(text.find("$func"), std::string::npos);
  EXPECT_EQ(text.find("$line"), std::string::npos);
}

TEST(ErrorSerializeTest, ChainRoundTripsWithTextsLocationsAndFields) {
  // The text has a character outside the 16-bit range, so a surrogate pair must survive the way
  // through UTF-8 and back.
  Error head(0x2A0001F, u"Invalid archive ID. \u00E9\U0001F600", kSite);
  head.AddPosixError(ENOENT);
  // Both temporary vectors last until the call is over. The checks below then also show that the
  // result keeps no pointer into the input.
  Error back = Error::Deserialize(Bytes(head).data(), Bytes(head).size());
  EXPECT_EQ(back.GetCode(), 0x2A0001Fu);
  EXPECT_EQ(back.Describe(), head.Describe());
  EXPECT_EQ(back.GetLocation().id, kSite.id);
  EXPECT_STREQ(back.GetLocation().file, "src/x.cpp");
  EXPECT_STREQ(back.GetLocation().function, "F");
  EXPECT_EQ(back.GetLocation().line, 27u);
  EXPECT_STREQ(back.GetTextField("$module"), "tarvenhost_dulma64_122");
  Error reason = back.GetReason();
  EXPECT_EQ(reason.GetCode(), kErrorPosix);
  EXPECT_EQ(reason.GetNumberField("code"), static_cast<std::uint64_t>(ENOENT));
  EXPECT_EQ(reason.GetTextField("code"), nullptr);  // stored as a number
  EXPECT_EQ(reason.Describe(), head.GetReason().Describe());
  // Serialising the copy gives the same bytes.
  EXPECT_EQ(Bytes(back), Bytes(head));
}

const ErrorFieldKind kWideKind("scheme,$module", {{"scheme", ErrorFieldType::WideText}});

TEST(ErrorSerializeTest, WideFieldsRoundTrip) {
  Error e(0x920014, u"Unknown scheme.", kWideKind, {u"sm\u00F8b"}, kSite);
  Error back = Error::Deserialize(Bytes(e).data(), Bytes(e).size());
  ASSERT_NE(back.GetWideTextField("scheme"), nullptr);
  EXPECT_EQ(UString(back.GetWideTextField("scheme")), u"sm\u00F8b");
  // The location entries are in the bytes as well, but the reader takes them out, so they do not
  // join the field names.
  EXPECT_STREQ(back.GetFieldNames(), "scheme,$module");
}

TEST(ErrorSerializeTest, RecordCutShortKeepsTheRecordsBeforeIt) {
  Error head(0x10, "first", kSite);
  head.AddReason(Error(0x20, "second", kSite));
  std::vector<unsigned char> bytes = Bytes(head);
  // The version byte and first record are the same in both forms, so this size is also where the
  // second record begins in `bytes`.
  const std::vector<unsigned char> firstOnly = Bytes(Error(0x10, "first", kSite));
  // Cut in the middle of the second record, at every possible point.
  for (std::size_t cut = firstOnly.size(); cut < bytes.size(); ++cut) {
    Error back = Error::Deserialize(bytes.data(), cut);
    EXPECT_EQ(back.GetCode(), 0x10u) << cut;
    EXPECT_TRUE(back.GetReason().IsSuccess()) << cut;
  }
  // The uncut bytes show that it was the cut, and not the record, that made the reader stop.
  EXPECT_EQ(Error::Deserialize(bytes.data(), bytes.size()).GetReason().GetCode(), 0x20u);
}

TEST(ErrorSerializeTest, MalformedStartsGiveTheEmptyError) {
  const unsigned char wrongVersion[] = {0x02, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_TRUE(Error::Deserialize(wrongVersion, sizeof wrongVersion).IsSuccess());
  // Four bytes follow the version, fewer than the 12 that a code and a location id need.
  const unsigned char tooShort[] = {0x01, 1, 0, 0, 0};
  EXPECT_TRUE(Error::Deserialize(tooShort, sizeof tooShort).IsSuccess());
  // Complete with text and end byte, so only its code of 0 makes the reader stop.
  const unsigned char codeZero[] = {0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_TRUE(Error::Deserialize(codeZero, sizeof codeZero).IsSuccess());
  // With size 0 not even the version byte may be looked at.
  EXPECT_TRUE(Error::Deserialize(wrongVersion, 0).IsSuccess());
  // 'Q' is none of the known type letters, and with no record before it the whole result is empty.
  const unsigned char badType[] = {0x01, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'x', 0, 'Q', 0, 0};
  EXPECT_TRUE(Error::Deserialize(badType, sizeof badType).IsSuccess());
}

// One record in the byte form: code, location id 0, text, the given field
// entries and the end byte.
std::string RawRecord(std::uint32_t code, const std::string& text, const std::string& fields = "") {
  std::string record;
  for (int i = 0; i < 4; ++i) record.push_back(static_cast<char>(code >> (8 * i)));
  // The eight bytes of the location id.
  record.append(8, '\0');
  record += text + '\0' + fields + '\0';
  return record;
}

// One field entry: the name, its 0 byte, the type letter and the value.
std::string Entry(const std::string& name, char type, const std::string& value) { return name + '\0' + type + value; }

std::vector<unsigned char> ToBytes(const std::string& text) { return {text.begin(), text.end()}; }

TEST(ErrorSerializeTest, ABadLaterRecordEndsTheParseAfterTheRecordsBeforeIt) {
  // Eight equal bytes give the same number in either byte order, so the check on "n" does not
  // depend on the host.
  const std::string first = RawRecord(0x10, "first", Entry("n", 'N', std::string(8, '\x05')));
  const std::string third = RawRecord(0x30, "third");
  // Records cut short end the data; the others are followed by a sound one.
  const std::string cutRecord = RawRecord(0x20, "ok").substr(0, 15);  // without its end byte
  const struct {
    const char* name;
    std::string rest;
  } cases[] = {
      {"code 0", RawRecord(0, "zero") + third},
      {"invalid UTF-8 in the text", RawRecord(0x20, "bad \xC3(") + third},
      {"invalid UTF-8 in a wide field", RawRecord(0x20, "ok", Entry("w", 'W', std::string("\xFF\0", 2))) + third},
      {"unknown type letter", RawRecord(0x20, "ok", Entry("f", 'Q', std::string("x\0", 2))) + third},
      {"text without its 0 byte", RawRecord(0x20, "ok").substr(0, 14)},
      {"name without its type letter", cutRecord + "name" + '\0'},
      {"wide text without its 0 byte", cutRecord + Entry("w", 'W', "abc")},
      {"number cut short", cutRecord + Entry("n", 'N', "\x01\x02\x03")},
      {"no end byte", cutRecord},
      {"fewer than 12 bytes", std::string(11, '\x20')},
  };
  // Holds no $module entry, because a record read from bytes has just the fields found there. That
  // lets the result be compared with the raw input.
  const std::vector<unsigned char> firstOnly = ToBytes('\x01' + first);
  for (const auto& c : cases) {
    const std::vector<unsigned char> data = ToBytes('\x01' + first + c.rest);
    const Error back = Error::Deserialize(data.data(), data.size());
    // Where `third` follows the bad record, this also shows that the reader does not search on for
    // a later good one.
    EXPECT_EQ(Bytes(back), firstOnly) << c.name;
    EXPECT_EQ(back.GetNumberField("n"), 0x0505050505050505u) << c.name;
  }
  // The same bytes with a sound second record give all three.
  const std::vector<unsigned char> sound = ToBytes('\x01' + first + RawRecord(0x20, "ok") + third);
  // Proves that `third` is readable, so its absence in the cases above comes from the bad record
  // before it.
  const Error all = Error::Deserialize(sound.data(), sound.size());
  EXPECT_EQ(all.GetReason().GetCode(), 0x20u);
  EXPECT_EQ(all.GetReason().GetReason().GetCode(), 0x30u);
}

TEST(ErrorSerializeTest, EmptyFieldNamesAreNeitherWrittenNorRead) {
  // An empty name would read as the record's end byte: the writer skips it.
  static const ErrorFieldKind kind("f,,$module", {{"f", ErrorFieldType::Text}});
  // One value is given, for "f"; the empty name between the two commas has none.
  Error head(0x10, "head", kind, {"value"}, kSite);
  head.AddReason(Error(0x20, "reason", kSite));
  const std::vector<unsigned char> bytes = Bytes(head);
  const Error back = Error::Deserialize(bytes.data(), bytes.size());
  EXPECT_STREQ(back.GetFieldNames(), "f,$module");
  EXPECT_STREQ(back.GetTextField("f"), "value");
  EXPECT_STREQ(back.GetTextField("$module"), "tarvenhost_dulma64_122");
  // Had the empty name been written, the first record would have ended there and the rest of its
  // bytes would have been read as the next one.
  EXPECT_EQ(back.GetReason().GetCode(), 0x20u);
  EXPECT_TRUE(back.GetReason().GetReason().IsSuccess());

  // A 0 byte where a name would start ends the record; the next record follows.
  const std::vector<unsigned char> raw =
      ToBytes('\x01' + RawRecord(0x10, "a", Entry("x", 'A', std::string("1\0", 2))) + RawRecord(0x20, "b"));
  const Error read = Error::Deserialize(raw.data(), raw.size());
  EXPECT_STREQ(read.GetFieldNames(), "x");
  EXPECT_EQ(read.GetReason().GetCode(), 0x20u);
  // A record without fields has an empty name list, not a null one.
  EXPECT_STREQ(read.GetReason().GetFieldNames(), "");
}

TEST(ErrorSerializeTest, DeserialisedFileNamesAreInterned) {
  Error a = Error::Deserialize(Bytes(Error(1, kSite)).data(), Bytes(Error(1, kSite)).size());
  Error b = Error::Deserialize(Bytes(Error(2, kSite)).data(), Bytes(Error(2, kSite)).size());
  // Compares the pointers, not the texts: two separate inputs must lead to the same interned name.
  EXPECT_EQ(a.GetLocation().file, b.GetLocation().file);
}

}  // namespace
}  // namespace Common
