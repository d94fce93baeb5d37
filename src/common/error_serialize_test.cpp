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
  std::vector<unsigned char> expected = {0x01, 0x0E, 0x00, 0x04, 0x00, 0x88, 0x77,
                                         0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0x00};
  Append(expected, std::string("$module\0A", 9) + "tarvenhost_dulma64_122" + std::string(1, '\0'));
  Append(expected, std::string("$file\0A", 7) + "src/x.cpp" + std::string(1, '\0'));
  Append(expected, std::string("$func\0A", 7) + "F" + std::string(1, '\0'));
  Append(expected, std::string("$line\0N", 7) + std::string("\x1B\0\0\0\0\0\0\0", 8));
  expected.push_back(0x00);
  EXPECT_EQ(Bytes(Error(0x4000E, kSite)), expected);
}

TEST(ErrorSerializeTest, LineZeroAndNoFileLeaveOutTheirEntries) {
  std::vector<unsigned char> bytes = Bytes(Error(0x4000E, ErrorLocation{5, nullptr, nullptr, 0}));
  const std::string text(bytes.begin(), bytes.end());
  EXPECT_EQ(text.find("$file"), std::string::npos);
  EXPECT_EQ(text.find("$func"), std::string::npos);
  EXPECT_EQ(text.find("$line"), std::string::npos);
}

TEST(ErrorSerializeTest, ChainRoundTripsWithTextsLocationsAndFields) {
  Error head(0x2A0001F, u"Invalid archive ID. \u00E9\U0001F600", kSite);
  head.AddPosixError(ENOENT);
  Error back = Error::Deserialize(Bytes(head).data(), Bytes(head).size());
  EXPECT_EQ(back.GetCode(), 0x2A0001Fu);
  EXPECT_EQ(back.Describe(), head.Describe());
  EXPECT_EQ(back.GetRecord()->locationId, kSite.id);
  EXPECT_STREQ(back.GetRecord()->file, "src/x.cpp");
  EXPECT_STREQ(back.GetRecord()->function, "F");
  EXPECT_EQ(back.GetRecord()->line, 27u);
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
  EXPECT_STREQ(back.GetRecord()->operations->GetFieldNames(back.GetRecord()), "scheme,$module");
}

TEST(ErrorSerializeTest, RecordCutShortKeepsTheRecordsBeforeIt) {
  Error head(0x10, "first", kSite);
  head.AddReason(Error(0x20, "second", kSite));
  std::vector<unsigned char> bytes = Bytes(head);
  const std::vector<unsigned char> firstOnly = Bytes(Error(0x10, "first", kSite));
  // Cut in the middle of the second record, at every possible point.
  for (std::size_t cut = firstOnly.size(); cut < bytes.size(); ++cut) {
    Error back = Error::Deserialize(bytes.data(), cut);
    EXPECT_EQ(back.GetCode(), 0x10u) << cut;
    EXPECT_TRUE(back.GetReason().IsSuccess()) << cut;
  }
  EXPECT_EQ(Error::Deserialize(bytes.data(), bytes.size()).GetReason().GetCode(), 0x20u);
}

TEST(ErrorSerializeTest, MalformedStartsGiveTheEmptyError) {
  const unsigned char wrongVersion[] = {0x02, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_TRUE(Error::Deserialize(wrongVersion, sizeof wrongVersion).IsSuccess());
  const unsigned char tooShort[] = {0x01, 1, 0, 0, 0};
  EXPECT_TRUE(Error::Deserialize(tooShort, sizeof tooShort).IsSuccess());
  const unsigned char codeZero[] = {0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_TRUE(Error::Deserialize(codeZero, sizeof codeZero).IsSuccess());
  EXPECT_TRUE(Error::Deserialize(wrongVersion, 0).IsSuccess());
  const unsigned char badType[] = {0x01, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'x', 0, 'Q', 0, 0};
  EXPECT_TRUE(Error::Deserialize(badType, sizeof badType).IsSuccess());
}

TEST(ErrorSerializeTest, DeserialisedFileNamesAreInterned) {
  Error a = Error::Deserialize(Bytes(Error(1, kSite)).data(), Bytes(Error(1, kSite)).size());
  Error b = Error::Deserialize(Bytes(Error(2, kSite)).data(), Bytes(Error(2, kSite)).size());
  EXPECT_EQ(a.GetRecord()->file, b.GetRecord()->file);
}

}  // namespace
}  // namespace Common
