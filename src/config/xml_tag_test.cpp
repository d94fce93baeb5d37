/*
 * Checks tree edits on small hand-built trees, then drives the receiver with the calls a parser
 * would make. Where the root is a stack object its children still come from `new`, since the
 * parent deletes them when it goes out of scope. The receiver's tests use a heap root, because it
 * replaces and deletes whatever the caller's pointer held.
 */
#include "config/xml_tag.h"

#include <gtest/gtest.h>

#include "common/common_test_util.h"

namespace {

struct RemoveCase {
  const char16_t* before;
  const char16_t* after;
  const char16_t* joined;
};

TEST(XmlTag, RemoveChildJoinsTheRunsAroundIt) {
  const RemoveCase cases[] = {
      {u"a ", u" b", u"a b"}, {u"a", u" b", u"a b"}, {u"a ", u"b", u"a b"}, {u"a ", u"", u"a "}, {u"", u" b", u" b"}};
  for (const RemoveCase& c : cases) {
    XmlTag parent("p");
    auto* child = new XmlTag("c");
    AppendXmlChild(&parent, child);
    // The runs are set after the append, because Text[1] exists only once the child has been
    // added.
    parent.Text[0] = c.before;
    parent.Text[1] = c.after;
    ASSERT_TRUE(RemoveXmlChild(&parent, child));
    // Removal hands the child back, so the parent's destructor will not delete it.
    delete child;
    ASSERT_EQ(parent.Text.size(), 1u);
    EXPECT_EQ(parent.Text[0], c.joined);
    EXPECT_TRUE(parent.Children.empty());
  }
}

TEST(XmlTag, RemoveOfAStrangerChangesNothing) {
  XmlTag parent("p");
  AppendXmlChild(&parent, new XmlTag("c"));
  // Can live on the stack only because it never becomes a child.
  XmlTag stranger("s");
  EXPECT_FALSE(RemoveXmlChild(&parent, &stranger));
  EXPECT_EQ(parent.Children.size(), 1u);
  EXPECT_EQ(parent.Text.size(), 2u);
}

TEST(XmlTag, InsertKeepsOneRunMoreThanChildren) {
  XmlTag parent("p");
  parent.Text[0] = u"x";
  auto* c = new XmlTag("c");
  InsertXmlChild(&parent, parent.Text.size(), c);
  ASSERT_EQ(parent.Children.size(), 1u);
  EXPECT_EQ(parent.Children[0], c);
  EXPECT_EQ(c->Parent, &parent);
  EXPECT_EQ(parent.Text, (std::vector<Common::UString>{u"x", u""}));
  // At position 0 the child goes first.
  auto* d = new XmlTag("d");
  InsertXmlChild(&parent, 0, d);
  EXPECT_EQ(parent.Children[0], d);
  EXPECT_EQ(parent.Text.size(), 3u);
}

TEST(XmlTag, AttributesAndLookups) {
  XmlTag tag("t");
  EXPECT_EQ(GetXmlAttribute(&tag, "a", u"fallback"), u"fallback");
  SetXmlAttribute(&tag, "ab", u"2");
  SetXmlAttribute(&tag, "a", u"1");
  SetXmlAttribute(&tag, "a", u"3");
  EXPECT_EQ(GetXmlAttribute(&tag, "a", u""), u"3");
  EXPECT_EQ(tag.Attributes.begin()->first, "a");  // a prefix sorts first
  AppendXmlChild(&tag, new XmlTag("x"));
  AppendXmlChild(&tag, new XmlTag("X"));
  EXPECT_EQ(FindXmlChild(&tag, "X"), tag.Children[1]);
  EXPECT_EQ(FindXmlChild(&tag, "y"), nullptr);
  // The tag must stay destructible: its own destructor still runs at the end of the test.
  DestroyXmlTag(&tag);
  EXPECT_TRUE(tag.Children.empty());
  EXPECT_TRUE(tag.Attributes.empty());
}

TEST(XmlTag, BinaryReaderBuildsATreeAndKeepsTheFirstAttribute) {
  XmlTag* tree = new XmlTag("old");
  binary_reader reader(tree);
  reader.StartDocument();
  reader.StartElement("a");
  reader.Attribute("x", u"1");
  reader.Attribute("x", u"2");
  reader.Text(u"before");
  reader.StartElement("b");
  reader.EndElement();
  // Lands in Text[1], the run that appending "b" added, so "before" in Text[0] survives.
  reader.Text(u"after");
  reader.EndElement();
  reader.EndDocument();
  XmlTagPtr owner(tree);
  EXPECT_EQ(tree->Name, "a");
  EXPECT_EQ(GetXmlAttribute(tree, "x", u""), u"1");
  ASSERT_EQ(tree->Children.size(), 1u);
  EXPECT_EQ(tree->Children[0]->Parent, tree);
  EXPECT_EQ(tree->Text, (std::vector<Common::UString>{u"before", u"after"}));
}

TEST(XmlTag, BinaryReaderReportsCallsWithoutAnOpenElement) {
  Common::Testing::AssertRecorder recorder;
  XmlTag* tree = nullptr;
  binary_reader reader(tree);
  reader.StartDocument();
  reader.Attribute("x", u"1");
  reader.Text(u"t");
  EXPECT_TRUE(recorder.Saw("tagStack.size()"));
  EXPECT_EQ(tree, nullptr);
  reader.StartElement("a");
  // "a" is still open here, which trips the check for an empty stack.
  reader.EndDocument();
  EXPECT_TRUE(recorder.Saw("!tagStack.size()"));
  delete tree;
}

}  // namespace
