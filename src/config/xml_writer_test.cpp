/*
 * Compares saved bytes with exact expected strings, and where white space matters also parses them
 * back to see that the runs survive. Trees are built with Child, saved through an in-memory file
 * and read by Parse, so the round-trip tests depend on the reader's white-space rules as much as
 * on the writer.
 */
#include "config/xml_writer.h"

#include <gtest/gtest.h>

#include "config/xml_test_util.h"

namespace {

using ConfigTesting::Parse;
using ConfigTesting::Save;
using ConfigTesting::StringFile;

const std::string kHeader = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\r\n";

// The parent takes the new tag over; the returned pointer is only for further setup and must not
// be deleted.
XmlTag* Child(XmlTag* parent, const char* name, const char16_t* text = u"") {
  auto* tag = new XmlTag(name);
  tag->Text[0] = text;
  AppendXmlChild(parent, tag);
  return tag;
}

TEST(XmlWriter, EmptyRootAndHeaderFlags) {
  XmlTag a("a");
  EXPECT_EQ(Save(&a, 0), kHeader + "<a />\r\n");
  EXPECT_EQ(Save(&a, XmlSaveBom | XmlSaveNoHeader), "\xEF\xBB\xBF<a />\r\n");
  EXPECT_EQ(Save(nullptr, 0), "");
}

TEST(XmlWriter, IndentedOutputReadsBack) {
  XmlTag a("a");
  Child(&a, "b");
  Child(&a, "c");
  EXPECT_EQ(Save(&a, XmlSaveIndent | XmlSaveNoHeader), "<a>\r\n\t<b />\r\n\t<c />\r\n</a>\r\n");

  XmlTag r("a");
  Child(&r, "v", u"hello");
  const std::string text = Save(&r, XmlSaveIndent | XmlSaveNoHeader);
  EXPECT_EQ(text, "<a>\r\n\t<v>\r\n\t\thello\r\n\t</v>\r\n</a>\r\n");
  auto parsed = Parse(text);
  ASSERT_TRUE(parsed.ok);
  // The line breaks and tabs around <v> are dropped on reading, so both runs come back empty.
  EXPECT_EQ(parsed.tree->Text, (std::vector<Common::UString>{u"", u""}));
  EXPECT_EQ(parsed.tree->Children[0]->Text[0], u"hello");
}

TEST(XmlWriter, SpacesAroundChildrenBecomeLineBreaks) {
  XmlTag r("r");
  Child(&r, "a", u"x");
  Child(&r, "b");
  // Set after the children: each append adds a run, and two children need three.
  r.Text = {u"", u" y ", u""};
  const std::string text = Save(&r, XmlSaveNoHeader);
  EXPECT_EQ(text, "<r><a>x</a>\r\ny\r\n<b /></r>\r\n");
  auto parsed = Parse(text);
  ASSERT_TRUE(parsed.ok);
  EXPECT_EQ(parsed.tree->Text, r.Text);
}

struct EscapeCase {
  const char16_t* text;
  bool attribute;
  const char* escaped;
};

TEST(XmlWriter, EscapesText) {
  // A line feed alone selects CDATA, but "]]>", a carriage return or an attribute forces
  // references instead.
  const EscapeCase cases[] = {
      {u"a  b ", false, "a &#32;b&#32;"},
      {u" x", false, "&#32;x"},
      {u"1 < 2 & 3 > 0", false, "1 &lt; 2 &amp; 3 > 0"},
      {u"say \"hi\"", true, "say &quot;hi&quot;"},
      {u"say \"hi\"", false, "say \"hi\""},
      {u"a\nb", false, "<![CDATA[a\r\nb]]>"},
      {u"a\nb]]>", false, "a&#10;b]]>"},
      {u"a\r\nb", false, "a&#13;&#10;b"},
      {u"a\nb", true, "a&#10;b"},
      {u"\U0001F600\xD800", false, "\xF0\x9F\x98\x80&#55296;"},
      {u"\xFFFE", false, "&#65534;"},
  };
  for (const EscapeCase& c : cases) {
    std::string out;
    EscapeXmlText(out, c.text, c.attribute);
    EXPECT_EQ(out, c.escaped);
  }
}

TEST(XmlWriter, CommentElements) {
  XmlTag comment("!--");
  comment.Text[0] = u"a--b\n";
  EXPECT_EQ(Save(&comment, XmlSaveNoHeader), "<!-- a-\xE2\x80\x8B-b\r\n -->\r\n");
}

TEST(XmlWriter, TextsAndAttributesRoundTrip) {
  XmlTag r("r");
  SetXmlAttribute(&r, "q", u"  \"both\" & <ends>  ");
  Child(&r, "a", u"  lead and  trail ");
  Child(&r, "b", u"line\nbreaks\n");
  Child(&r, "c", u"\U0001F600 & \xD800 \t tab");
  r.Text = {u"first ", u" second", u"", u"  "};
  // The cast gives both elements one type, without which the list's type could not be deduced.
  for (std::uint32_t flags : {0u, unsigned(XmlSaveIndent)}) {
    auto parsed = Parse(Save(&r, flags));
    ASSERT_TRUE(parsed.ok);
    EXPECT_EQ(parsed.tree->Attributes, r.Attributes);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(parsed.tree->Children[i]->Text, r.Children[i]->Text);
    // With indentation " second" gets a line break on both sides, exactly as " second " would, so
    // the root's runs cannot be compared.
    if (flags == 0) {
      EXPECT_EQ(parsed.tree->Text, r.Text);
    }
  }
}

TEST(XmlWriter, ShortWriteKeepsTheFirstError) {
  XmlTag a("a");
  Child(&a, "b", u"some text");
  StringFile file;
  // Less than the XML declaration, so the very first write already falls short.
  file.SetCapacity(5);
  SaveXml(&a, file, XmlSaveIndent);
  ASSERT_TRUE(file.HasError());
  EXPECT_EQ(file.LastError().GetCode(), FileErrors::kDiskFull);
  // The flush still happens after the failed writes.
  EXPECT_EQ(file.flushes, 1);
  EXPECT_EQ(file.Bytes().size(), 5u);
}

}  // namespace
