/*
 * Pins the binary XML format down to single bytes and checks how the readers react to damaged or
 * oversized input. Some tests go through Save and Parse to compare whole trees; others call
 * ReadBinaryXml directly and compare the exact sequence of receiver calls. That call log also
 * shows how far a failing read got before it stopped.
 */
#include "config/xml_binary.h"

#include <gtest/gtest.h>

#include "common/common_test_util.h"
#include "common/utf8.h"
#include "config/xml_test_util.h"

namespace {

using ConfigTesting::Parse;
using ConfigTesting::Save;
using ConfigTesting::StringFile;

std::string Hex(const std::string& bytes) {
  std::string out;
  // Two digits, a space and the terminator fill the four bytes.
  char digits[4];
  for (unsigned char b : bytes) {
    std::snprintf(digits, sizeof digits, "%02X ", b);
    out += digits;
  }
  if (!out.empty()) out.pop_back();
  return out;
}

// Takes a list because a string literal converted to std::string would end at the first zero byte,
// and zeros are common in this format.
std::string Bytes(std::initializer_list<unsigned char> bytes) { return std::string(bytes.begin(), bytes.end()); }

// Records the calls a reader makes.
struct CallLog : xml_reader_interface {
  std::string calls;
  void StartDocument() override { calls += "SD "; }
  void EndDocument() override { calls += "ED"; }
  void StartElement(const std::string& name) override { calls += "SE(" + name + ") "; }
  void EndElement() override { calls += "EE "; }
  void Attribute(const std::string& name, const Common::UString& value) override {
    calls += "A(" + name + "=" + Common::ConvertToUtf8(value) + ") ";
  }
  void Text(const Common::UString& text) override { calls += "T(" + Common::ConvertToUtf8(text) + ") "; }
  void RawText(const std::string& text) override { calls += "R(" + text + ") "; }
};

TEST(BinaryXml, WorkedExampleLayoutOne) {
  XmlTag a("a");
  SetXmlAttribute(&a, "x", u"1");
  AppendXmlChild(&a, new XmlTag("b"));
  a.Text[1] = u"hi";
  const std::string bytes = Save(&a, XmlSaveBinary);
  // After the six header bytes: 00 01 61 defines name 0 as "a", 01 counts one attribute, 01 01 78
  // defines name 1 as "x", and 01 31 is its value. Then 02 announces two runs, and 00 is the empty
  // first one. 02 01 62 defines "b", which has no attributes and one empty run (00 01 00), and 02
  // 68 69 is "hi".
  EXPECT_EQ(Hex(bytes), "42 58 4D 4C 01 01 00 01 61 01 01 01 78 01 31 02 00 02 01 62 00 01 00 02 68 69");

  auto parsed = Parse(bytes);
  ASSERT_TRUE(parsed.ok);
  EXPECT_EQ(parsed.line, 1u);
  EXPECT_EQ(parsed.column, 1u);
  EXPECT_EQ(parsed.tree->Name, "a");
  EXPECT_EQ(parsed.tree->Attributes, a.Attributes);
  ASSERT_EQ(parsed.tree->Children.size(), 1u);
  EXPECT_EQ(parsed.tree->Children[0]->Name, "b");
  EXPECT_EQ(parsed.tree->Text, a.Text);
}

TEST(BinaryXml, NamesAreWrittenOnceAndLengthsAsVarints) {
  XmlTag root("a");
  EXPECT_EQ(Hex(Save(&root, XmlSaveBinary)), "42 58 4D 4C 01 01 00 01 61 00 01 00");

  AppendXmlChild(&root, new XmlTag("a"));
  root.Children[0]->Text[0] = Common::UString(200, u'x');
  root.Text[1] = Common::UString(127, u'y') + u'\0' + u"cut";
  const std::string bytes = Save(&root, XmlSaveBinary);
  // The child's name is the single index byte 00, its text length C8 01.
  EXPECT_EQ(Hex(bytes.substr(9, 6)), "00 02 00 00 00 01");
  EXPECT_EQ(Hex(bytes.substr(15, 2)), "C8 01");
  // The child's text starts at offset 17 and takes 200 bytes, so the next length byte is at 217.
  EXPECT_EQ(Hex(bytes.substr(217, 1)), "7F");  // the run after the child, cut at U+0000
  EXPECT_EQ(bytes.size(), 218u + 127u);
}

TEST(BinaryXml, LayoutTwoCallsAndEndMarkers) {
  const std::string header = "BXML";
  struct Case {
    std::string body;
    const char* calls;
  } cases[] = {
      {Bytes({2, 1, 1, 1, 'a', 2, 1, 'x', 2, '1', 0, 4, 'h', 'i', 0}), "SD SE(a) A(x=1) T(hi) EE ED"},
      {Bytes({2, 1, 0}), "SD ED"},
      {Bytes({2, 1, 5, 1, 'a', 0, 5, 'r', 'w', 0}), "SD SE(a) R(rw) EE ED"},
      // An index used as a definition out of order, then referred to.
      {Bytes({2, 1, 5, 1, 'a', 0, 0, 5, 0, 0, 0, 0, 0}), "SD SE(a) T() SE(a) T() EE T() EE ED"},
  };
  for (const Case& c : cases) {
    StringFile file(header + c.body);
    char magic[4];
    // ReadBinaryXml expects the input right behind the magic, so the test consumes those four
    // bytes itself.
    file.Read(magic, 4);
    CallLog log;
    EXPECT_TRUE(ReadBinaryXml(log, file));
    EXPECT_EQ(log.calls, c.calls);
  }
  auto empty = Parse(header + Bytes({2, 1, 0}));
  EXPECT_TRUE(empty.ok);
  // A document made of nothing but an end marker succeeds and yields no tree.
  EXPECT_EQ(empty.tree, nullptr);
  auto raw = Parse(header + Bytes({2, 1, 1, 1, 'a', 0, 5, 'r', 'w', 0}));
  ASSERT_TRUE(raw.ok);
  // The raw item is dropped by the tree builder, leaving the single empty run of the element.
  EXPECT_EQ(raw.tree->Text, std::vector<Common::UString>{u""});
}

TEST(BinaryXml, BadInputFails) {
  // Installed before the reads, because a text count of 0 triggers an assertion that the test
  // looks for at the end.
  Common::Testing::AssertRecorder recorder;
  struct Case {
    std::string bytes;
    bool endOfFile;  // 0x40002 on the file
    const char* calls;
  } cases[] = {
      {"BXML", true, ""},
      {"BXML" + Bytes({1}), true, ""},
      {"BXML" + Bytes({3, 1, 0, 1, 'a', 0, 1, 0}), false, ""},
      {"BXML" + Bytes({1, 1, 0, 1, 'a', 0, 0}), false, "SD SE(a) EE ED"},         // text count 0
      {"BXML" + Bytes({1, 1, 0, 1, 'a', 0, 2, 0}), true, "SD SE(a) T() EE ED"},   // the child is missing
      {"BXML" + Bytes({1, 1, 0, 0x80, 0x80, 0x40, 'a'}), true, "SD ED"},          // a 1 MiB name
      {"BXML" + Bytes({1, 1, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}), false, "SD ED"},  // a 4 GiB name
      {"BXML" + Bytes({1, 1, 0, 1, 'a', 0, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0}), true, "SD SE(a) T() EE ED"},
  };
  // The two long names fail for different reasons. 80 80 40 is 64 << 14 = 1,048,576, below the
  // byte limit but beyond the remaining input, so the file gets the end-of-file error. FF FF FF FF
  // 0F is 4,294,967,295, above the limit, and is refused without an error on the file.
  for (const Case& c : cases) {
    StringFile file(c.bytes);
    char magic[4];
    file.Read(magic, 4);
    CallLog log;
    EXPECT_FALSE(ReadBinaryXml(log, file)) << Hex(c.bytes);
    EXPECT_EQ(log.calls, c.calls) << Hex(c.bytes);
    EXPECT_EQ(file.LastError().GetCode() == FileErrors::kEndOfFile, c.endOfFile) << Hex(c.bytes);
  }
  EXPECT_TRUE(recorder.Saw("textCount"));
}

TEST(BinaryXml, LimitsAndRefusal) {
  // 300 nested elements, each with one child.
  std::string deep = "BXML" + Bytes({1, 1, 0, 1, 'a', 0, 2, 0});
  // Each round adds name index 0, no attributes, two runs and an empty first run, which opens one
  // more level. The reader refuses the element at depth 256, before the input runs out.
  for (int i = 0; i < 300; ++i) deep += Bytes({0, 0, 2, 0});
  auto parsed = Parse(deep);
  EXPECT_FALSE(parsed.ok);

  XmlTag small("a");
  const std::string bytes = Save(&small, XmlSaveBinary);
  EXPECT_TRUE(Parse(bytes).ok);
  XmlReadLimits noBinary;
  noBinary.allowBinary = false;
  EXPECT_FALSE(Parse(bytes, noBinary).ok);
  XmlReadLimits tiny;
  // Six bytes go to the magic and header, which leaves two for the name's index and length; the
  // name itself is then refused.
  tiny.maxBytes = 8;
  EXPECT_FALSE(Parse(bytes, tiny).ok);
}

TEST(BinaryXml, TooManyAttributesAreRefused) {
  XmlTag a("a");
  // One attribute more than the single count byte can hold.
  for (int i = 0; i < 256; ++i) SetXmlAttribute(&a, ("n" + std::to_string(i)).c_str(), u"v");
  StringFile file;
  EXPECT_FALSE(SaveBinaryXml(&a, file));
  EXPECT_EQ(file.LastError().GetCode(), FileErrors::kNotSupported);
  EXPECT_TRUE(file.Bytes().empty());
}

}  // namespace
