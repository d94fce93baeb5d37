/*
 * Checks template filling by comparing the finished text with the expected one. A table of cases
 * runs through Fill, which feeds the arguments in index order to a fresh formatter; separate tests
 * look at the text between calls and at a template from the message catalog. The expected sizes
 * assume English unit words and "." as the decimal point.
 */
#include "common/markup_formatter.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/message_catalog.h"
#include "common/utf8.h"

namespace Fdisk {
namespace {

UString Fill(const UString& pattern, const std::vector<UString>& arguments) {
  MarkupFormatter formatter(pattern);
  for (const auto& argument : arguments) formatter.Format(argument);
  return formatter.GetText();
}

TEST(MarkupFormatterTest, Table) {
  struct Case {
    UString pattern;
    std::vector<UString> arguments;
    UString result;
  };
  // In the size rows, 1073741823 is one byte short of 1 GB, so it stays in MB as 1023.999999 and
  // is cut to 1023.9. 2251799813685248 is 2048 times 1024^4 and stays in TB, as there is no larger
  // unit.
  const Case cases[] = {
      {u"'{0}'.", {u"boom"}, u"'boom'."},
      {u"{0, choice, 0#none|0<some}", {u"0"}, u"none"},
      {u"{0, choice, 0#none|0<some}", {u"5"}, u"some"},
      {u"{0,choice,1>few|1#one|9<many|}", {u"0"}, u"few"},
      {u"{0,choice,1>few|1#one|9<many}", {u"7"}, u""},       // no alternative matches
      {u"{0,choice,0#|0<x\u2264 0}", {u"3"}, u"x\u2264 0"},  // relation characters in the text
      {u"{0,choice,5\u2264five|0<x}", {u"5"}, u"five"},
      {u"{0,choice,0#a\uF800|b\uF800c|0<d}", {u"0"}, u"a|bc"},  // literal mode
      {u"{0,choice,0#<x|0<y}", {u"0"}, u"<x"},
      {u"{0,choice,#max|0<y}", {u""}, u"max"},  // empty numbers are the largest value
      {u"{1} {0}", {u"a", u"b"}, u"b a"},
      {u"{1, choice, 0#zero|0<{0} items}", {u"4", u"3"}, u"4 items"},  // nested placeholder of index 0
      {u"{0}{0}", {u"{0}xyz"}, u"{0}xyz{0}xyz"},                       // inserted text is not rescanned
      {u"{0,  simple }", {u"s"}, u"s"},
      {u"{0,,ignored}", {u"e"}, u"e"},
      {u"[{0,unknown}]", {u"x"}, u"[]"},
      {u"{0, bytesize, 2}", {u"1536"}, u"1.50 KB"},
      {u"{0, bytesize, 2}", {u"512"}, u"512 Bytes"},
      {u"{0, bytesize, 1}", {u"1073741823"}, u"1023.9 MB"},  // cut, never rounded
      {u"{0, bytesize, 3}", {u"1099511627776"}, u"1.000 TB"},
      {u"{0, bytesize, 2}", {u"2251799813685248"}, u"2048.00 TB"},
      {u"{0, bytesize, 0}", {u"1536"}, u"1 KB"},
      {u"{0, currency, 2}", {u"12.3456"}, u"12.34"},
      {u"{0, currency, 0}", {u"12.3456"}, u"12.3456"},
      {u"{0, currency, 2}", {u"12"}, u"12"},
      {u"{0, currency, 9}", {u"1.5"}, u"1.5"},
      {u"{0 and {1}", {u"a", u"b"}, u"{0 and {1}"},  // unclosed: filling ends
      {u"{a} {} {0}", {u"z"}, u"{a} {} z"},
  };
  // The pattern is printed as UTF-8 on failure, to tell which row failed.
  for (const auto& c : cases) EXPECT_EQ(Fill(c.pattern, c.arguments), c.result) << Common::ConvertToUtf8(c.pattern);
}

TEST(MarkupFormatterTest, IndexAdvancesWithEveryArgument) {
  // The order in the pattern differs from the index order, so filling by position would already
  // fail after the first call.
  MarkupFormatter formatter(u"{2}-{0}-{1}");
  formatter.Format(u"a");
  EXPECT_EQ(formatter.GetText(), u"{2}-a-{1}");
  formatter.Format(u"b");
  EXPECT_EQ(formatter.GetText(), u"{2}-a-b");
  formatter.Format(u"c");
  EXPECT_EQ(formatter.GetText(), u"c-a-b");
}

TEST(MarkupFormatterTest, RegistrationCallTemplate) {
  // The quotes around the error text come from the template; the formatter inserts the argument as
  // it is.
  MarkupFormatter formatter(Common::GetMessageText(Common::Msg::RegistrationCallFailed));
  formatter.Format(u"timeout");
  EXPECT_EQ(formatter.GetText(),
            u"Internal error: Registration server call has failed with the following error: 'timeout'.");
}

}  // namespace
}  // namespace Fdisk
