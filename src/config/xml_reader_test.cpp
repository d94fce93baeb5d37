/*
 * Feeds literal documents to the reader and checks either the tree that comes back or the line and
 * column at which reading stopped. Tables pair each input with its expected outcome, mostly
 * through Parse. Two tests call LoadXml directly because the file itself matters there: one hands
 * out its data in small steps, the other already carries an error.
 */
#include "config/xml_reader.h"

#include <gtest/gtest.h>

#include "common/utf8.h"
#include "config/xml_test_util.h"

namespace {

using ConfigTesting::Parse;
using ConfigTesting::Parsed;
using ConfigTesting::StringFile;
using Runs = std::vector<Common::UString>;

// An element has one text run more than it has children, so <a/> gives one empty run and "x <b/>
// y" gives "x " and " y". Comments and CDATA sections do not split a run. Spaces written as &#32;
// and those inside CDATA escape collapsing, though \r\n still becomes \n. After the root has
// closed, even an unfinished comment is accepted.
TEST(XmlReader, TextRuns) {
  struct Case {
    const char* xml;
    Runs runs;
  } cases[] = {
      {"<a/>", {u""}},
      {"<a> x   y </a>", {u"x y"}},
      {"<a>x <b/> y</a>", {u"x ", u" y"}},
      {"<a>&#32;x&#32;</a>", {u" x "}},
      {"<a>one&amp;two</a>", {u"one&two"}},
      {"<a>1 &lt; 2 &gt; &quot;&apos;</a>", {u"1 < 2 > \"'"}},
      {"<a><![CDATA[p<q&r]]></a>", {u"p<q&r"}},
      {"<a><![CDATA[l1\r\n  l2]]x]]></a>", {u"l1\n  l2]]x"}},
      {"<a>x <![CDATA[y]]> z</a>", {u"x y z"}},
      {"<a>&#x10000;&#0;&#xFFFF;</a>", {Common::UString{0xD800, 0xDC00, 0, 0xFFFF}}},
      {"<a>\xC3\xA9 <!-- c --> x</a>", {u"\u00E9 x"}},
      {"\xEF\xBB\xBF<?xml version='1.0'?><!-- c --><a/><!-- d -->", {u""}},
      {"<a/><!-- ends inside a comment", {u""}},
  };
  for (const auto& c : cases) {
    Parsed parsed = Parse(c.xml);
    ASSERT_TRUE(parsed.ok) << c.xml;
    EXPECT_EQ(parsed.tree->Name, "a");
    // Compares the whole vector, so a surplus empty run fails just as a wrong text does.
    EXPECT_EQ(parsed.tree->Text, c.runs) << c.xml;
  }
}

// The fallback "-" tells a missing attribute from an empty one: e='' must give an empty string.
TEST(XmlReader, Attributes) {
  Parsed parsed = Parse("<a x = 'v' y='w   z' q=\" &amp; 'in' \" e=''/>");
  ASSERT_TRUE(parsed.ok);
  EXPECT_EQ(GetXmlAttribute(parsed.tree.get(), "x", u"-"), u"v");
  EXPECT_EQ(GetXmlAttribute(parsed.tree.get(), "y", u"-"), u"w z");
  EXPECT_EQ(GetXmlAttribute(parsed.tree.get(), "q", u"-"), u"& 'in'");
  EXPECT_EQ(GetXmlAttribute(parsed.tree.get(), "e", u"-"), u"");
  Parsed nested = Parse("<a><b k='1'><c/></b>t<d></d ></a>");
  ASSERT_TRUE(nested.ok);
  ASSERT_EQ(nested.tree->Children.size(), 2u);
  EXPECT_EQ(nested.tree->Children[0]->Parent, nested.tree.get());
  EXPECT_EQ(nested.tree->Children[0]->Children[0]->Name, "c");
  // Two children make three runs, empty ones included; "t" lies between b and d.
  EXPECT_EQ(nested.tree->Text, (Runs{u"", u"t", u""}));
}

// Columns count bytes, so a byte order mark moves the first tag to column 4. A tab advances to the
// next stop of eight: after "\n\t" the <b> starts at column 9 and </c> at 12. A \r\n pair ends one
// line. Bad bytes inside text are reported where they stand, not where the text began: "<a>ok"
// puts them at column 6.
TEST(XmlReader, ErrorsAndTheirPositions) {
  struct Case {
    std::string xml;
    std::uint32_t line, column;
  } cases[] = {
      {"", 1, 1},
      {"<a></b>", 1, 4},
      {"<a></a x>", 1, 8},
      {"<a x=v/>", 1, 5},
      {"<a x/>", 1, 5},
      {"<a x='1' x='2'/>", 1, 10},
      {"\xEF\xBB\xBF<a>&bad;</a>", 1, 7},
      {"\xEF\xBB\xBF"
       "BXML",
       1, 4},
      {"<a>\n\t<b></c></a>", 2, 12},
      {"<a>\r\nx\t&#X41;</a>", 2, 9},
      {"<a>&#1114112;</a>", 1, 4},
      {"<a>ok\xC0\x80</a>", 1, 6},
      {"<a>ok\xED\xA0\x80</a>", 1, 6},
      {"<a>ok\xEF\xBF\xBE</a>", 1, 6},
      {"<a>\xE2\x82</a>", 1, 4},
      {"<\xC3\xA9/>", 1, 1},
      {"<a>\x01</a>", 1, 4},
      {"<a x='\x01'/>", 1, 7},
      {"<a><!-- \x01 --></a>", 1, 9},
      {"<!DOCTYPE a><a/>", 1, 1},
      {"<!DOCTYPE a [<!ENTITY e SYSTEM 'file:///etc/passwd'>]><a>&e;</a>", 1, 1},
      {"<a/>text", 1, 5},
      {"<a/><b/>", 1, 5},
      {"<a><b>", 1, 7},
      {"<a x='1", 1, 8},
      {"text<a/>", 1, 1},
      {"<a><![CDATA[x", 1, 14},
      {std::string("<a>\0</a>", 8), 1, 4},
  };
  for (const auto& c : cases) {
    Parsed parsed = Parse(c.xml);
    EXPECT_FALSE(parsed.ok) << c.xml;
    EXPECT_EQ(parsed.line, c.line) << c.xml;
    EXPECT_EQ(parsed.column, c.column) << c.xml;
  }
}

TEST(XmlReader, AcceptsNonAsciiTextAndBufferBoundaries) {
  Parsed parsed = Parse("<a>\xC3\xA9</a>");
  ASSERT_TRUE(parsed.ok);
  EXPECT_EQ(parsed.tree->Text[0], u"\u00E9");

  // Tokens of every kind spread over many small reads and over 1024-byte blocks.
  std::string long_text(3000, 'z');
  // The line break and spaces before <child> are dropped, and the CDATA follows </child> directly,
  // so run 1 of the root is exactly the long text.
  const std::string xml = "<?xml version=\"1.0\"?>\n<root attr=\"" + long_text + " &amp; v\">\n  <child>&#x1F600; " +
                          long_text + "</child><![CDATA[" + long_text + "]]></root>\n";
  // The tree must not depend on how the input is cut up, so each step size has to give the same
  // result.
  for (std::size_t step : {1u, 3u, 1000u}) {
    ConfigTesting::TrickleFile file(xml, step);
    XmlTagPtr tree;
    std::uint32_t line = 0, column = 0;
    ASSERT_TRUE(LoadXml(tree, file, line, column)) << step << " " << line << ":" << column;
    EXPECT_EQ(GetXmlAttribute(tree.get(), "attr", u""), Common::AsciiToWide(long_text) + u" & v");
    EXPECT_EQ(tree->Children[0]->Text[0], u"\U0001F600 " + Common::AsciiToWide(long_text));
    EXPECT_EQ(tree->Text[1], Common::AsciiToWide(long_text));
  }
}

TEST(XmlReader, LimitsOnDepthAndSize) {
  std::string deep;
  for (int i = 0; i < 300; ++i) deep += "<a>";
  Parsed tooDeep = Parse(deep);
  EXPECT_FALSE(tooDeep.ok);
  std::string fine;
  for (int i = 0; i < 100; ++i) fine += "<a>";
  for (int i = 0; i < 100; ++i) fine += "</a>";
  EXPECT_TRUE(Parse(fine).ok);

  XmlReadLimits small;
  // The accepted input is 3 + 90 + 4 = 97 bytes, just under the limit; the refused one is 207.
  small.maxBytes = 100;
  EXPECT_TRUE(Parse("<a>" + std::string(90, 'x') + "</a>", small).ok);
  EXPECT_FALSE(Parse("<a>" + std::string(200, 'x') + "</a>", small).ok);
}

TEST(XmlReader, ReadErrorOnTheFileFailsACompleteDocument) {
  StringFile file("<a/>");
  // The document is complete by itself, so the failure can come from nothing but the error set on
  // the file beforehand.
  file.SetLastError(Common::Error(FileErrors::kReadError, ERROR_LOCATION));
  XmlTagPtr tree;
  std::uint32_t line = 0, column = 0;
  EXPECT_FALSE(LoadXml(tree, file, line, column));
}

}  // namespace
