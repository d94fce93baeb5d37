/*
 * Tests for URI parsing, rebuilding and the helpers beneath them. Most tests walk a table of
 * cases, with SCOPED_TRACE naming the case that failed. Thrown and ExpectThrown run the refused
 * inputs and check the error code, and Thrown also hands the error back so that its fields,
 * location and text can be compared.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/error.h"
#include "common/utf8.h"
#include "net/uri_parts.h"
#include "net/uri_utils.h"

namespace Common {
namespace {

// Lets expectations be written as narrow UTF-8 literals.
std::string U8(const UString& s) { return ConvertToUtf8(s); }

// Runs `f`, which must throw a Common::Error with `code`; returns it.
template <typename F>
Error Thrown(F f, std::uint32_t code) {
  try {
    // An exception of another type is not caught here and fails the test by itself.
    f();
  } catch (const Error& e) {
    EXPECT_EQ(e.GetCode(), code);
    return e;
  }
  ADD_FAILURE() << "no error thrown";
  // ADD_FAILURE records the fault but does not leave the function, so a default error is returned
  // and the caller's checks still run.
  return Error();
}

// The same where only the code matters.
template <typename F>
void ExpectThrown(F f, std::uint32_t code) {
  IgnoreError(Thrown(f, code));
}

std::string WideField(const Error& e, const char* name) {
  const UChar* text = e.GetWideTextField(name);
  return text ? U8(text) : std::string("<none>");
}

// Input in UTF-16 and the expected components in UTF-8; port -1 means the text names none.
struct ParseCase {
  std::u16string text;
  std::string scheme, userInfo, host;
  int port;
  std::string path, query, fragment;
};

TEST(UriParseTest, ComponentsFromUrisAndLocalPaths) {
  const ParseCase cases[] = {
      {u"/", "file", "", "", -1, "/", "", ""},
      {u"avfs:/localos", "avfs", "", "", -1, "/localos", "", ""},
      {u"/tmp/a b?c%d#e", "file", "", "", -1, "/tmp/a b?c%d#e", "", ""},
      {u"/a:b", "file", "", "", -1, "/a:b", "", ""},
      {u"C:\\dir\\a b", "file", "", "", -1, "C:\\dir\\a b", "", ""},
      {u"\\\\server\\share\\x", "file", "", "server", -1, "\\share\\x", "", ""},
      {u"//server/share", "file", "", "server", -1, "/share", "", ""},
      {u"ab", "file", "", "", -1, "ab", "", ""},
      {u"dir/name:x", "file", "", "", -1, "dir/name:x", "", ""},
      {u"SMB://Server:445/Share/%41", "smb", "", "server", 445, "/Share/A", "", ""},
      {u"smb://h:/x", "smb", "", "h", 0, "/x", "", ""},
      {u"sch://u:secret@h/", "sch", "u", "h", -1, "/", "", ""},
      {u"sch://u@h/", "sch", "u", "h", -1, "/", "", ""},
      {u"sch://%55ser@h%4A/", "sch", "User", "hJ", -1, "/", "", ""},
      {u"sch://@h", "sch", "", "h", -1, "", "", ""},
      {u"ftp:x", "ftp", "", "", -1, "x", "", ""},
      {u"FTP:x", "ftp", "", "", -1, "x", "", ""},
      {u"a1:x", "a1", "", "", -1, "x", "", ""},
      {u"s_h:x", "s_h", "", "", -1, "x", "", ""},
      {u"sch://256.1.1.1/", "sch", "", "256.1.1.1", -1, "/", "", ""},
      {u"sch://1.2.3.4:9/", "sch", "", "1.2.3.4", 9, "/", "", ""},
      {u"sch://010.2.3.4/", "sch", "", "010.2.3.4", -1, "/", "", ""},
      {u"sch://1.2.3/", "sch", "", "1.2.3", -1, "/", "", ""},
      {u"sch://[]/", "sch", "", "[]", -1, "/", "", ""},
      {u"sch:\\\\h\\p", "sch", "", "h", -1, "\\p", "", ""},
      {u"sch:/a b|c~d", "sch", "", "", -1, "/a b|c~d", "", ""},
      {u"sch:/%41%62", "sch", "", "", -1, "/Ab", "", ""},
      {u"sch:?q#f", "sch", "", "", -1, "", "q", "f"},
      {u"sch:x?a?b", "sch", "", "", -1, "x", "a?b", ""},
      {u"file:///x", "file", "", "", -1, "/x", "", ""},
      {u"sch://h:65535", "sch", "", "h", 65535, "", "", ""},
      {u"sch://h:00080/", "sch", "", "h", 80, "/", "", ""},
      {u"sch:/caf\u00e9", "sch", "", "", -1, "/caf\u00e9", "", ""},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(U8(c.text));
    UriParts parts(c.text);
    EXPECT_EQ(U8(parts.GetScheme()), c.scheme);
    EXPECT_EQ(U8(parts.UserInfo), c.userInfo);
    EXPECT_EQ(U8(parts.GetHost()), c.host);
    EXPECT_EQ(parts.GetPort(), c.port);
    EXPECT_EQ(U8(parts.GetPath()), c.path);
    EXPECT_EQ(U8(parts.GetQuery()), c.query);
    EXPECT_EQ(U8(parts.Fragment), c.fragment);
    // Parsing alone must not mark the record, or the next UnparseUri would parse again for
    // nothing.
    EXPECT_FALSE(parts.Modified);
  }
}

TEST(UriParseTest, EscapedUtf8GivesOneUnitPerByte) {
  UriParts parts(u"sch:/%C3%A9");
  // The two escapes spell one letter in UTF-8 but must stay two units, 0xC3 and 0xA9, after the
  // slash.
  EXPECT_EQ(parts.GetPath(), (UString{u'/', 0xC3, 0xA9}));
}

// The field holds the scanner's message when a rule failed, or just the first unread character
// when the rules ended too early.
struct FailCase {
  std::u16string text;
  std::uint32_t code;
  std::string field;  // "string" field, or "" for none
};

TEST(UriParseTest, RefusedTextsNameTheirFault) {
  const FailCase cases[] = {
      {u"1a:x", kErrorUriInvalid, "unexpected char: '1'"},
      {u"ab!c:x", kErrorUriInvalid, "expecting ':', found '!'"},
      {u"a!b:x", kErrorUriInvalid, "unexpected char: '!'"},
      {u"sch://[::1]/", kErrorUriInvalid, "expecting ']', found ':'"},
      {u"sch:/%zz", kErrorUriInvalid, "unexpected char: 'z'"},
      {u"sch:/%4", kErrorUriInvalid, "unexpected char: EOF"},
      {u"sch://h%zz/", kErrorUriInvalid, "unexpected char: 'h'"},
      {u"sch:/a\x01z", kErrorUriInvalid, "\x01"},
      // Text left after a complete URI is named, never silently cut off.
      {u"sch://host:80x", kErrorUriInvalid, "x"},
      {u"sch://host:80x/", kErrorUriInvalid, "x"},
      {u"sch://1.2.3.4.5", kErrorUriInvalid, "."},
      {u"sch://1.2.3.4.5/", kErrorUriInvalid, "."},
      {u"sch:/a<b", kErrorUriInvalid, "<"},
      {u"sch:x#f#g", kErrorUriInvalid, "#"},
      // Ports are 16-bit.
      {u"sch://h:65536/", kErrorUriInvalid, "port out of range: 65536"},
      {u"sch://h:99999999999999999999/", kErrorUriInvalid, "port out of range: 99999999999999999999"},
  };
  for (const FailCase& c : cases) {
    SCOPED_TRACE(U8(c.text));
    Error e = Thrown([&] { UriParts parts(c.text); }, c.code);
    EXPECT_EQ(WideField(e, "string"), c.field);
    // The error arises inside the constructor, yet its location names ParseUri, where it is
    // thrown. The guard avoids reading a location from an error that is no failure.
    EXPECT_STREQ(e.IsFailure() ? e.GetLocation().function : "", "ParseUri");
  }
}

TEST(UriParseTest, EmptyAndUnconvertibleTexts) {
  Error empty = Thrown([] { ParseUri(u""); }, kErrorUriEmpty);
  EXPECT_EQ(U8(empty.Describe()), "URI is empty.");
  Error invalid = Thrown([] { ParseUri(u"1a:x"); }, kErrorUriInvalid);
  // Describe leaves the placeholder unfilled; the detail is found in the "string" field.
  EXPECT_EQ(U8(invalid.Describe()), "URI is invalid: {0}.");
  EXPECT_STREQ(invalid.GetFieldNames(), "string,$module");
  Error leftover = Thrown([] { ParseUri(u"sch:/a<b"); }, kErrorUriInvalid);
  // Same code as the failure above but another message, so the code alone does not tell leftover
  // text from a broken rule.
  EXPECT_EQ(U8(leftover.Describe()), "URI is invalid: Incorrect symbol encountered.");
  // Text after an embedded zero unit is not read.
  UriParts cut(UString(u"sch:/a\0<", 8));
  // The explicit length 8 keeps the zero unit and the '<' in the input. A '<' that was read would
  // be refused, so getting here without an error is part of the check.
  EXPECT_EQ(U8(cut.GetPath()), "/a");
}

TEST(UriUnparseTest, RebuildsText) {
  // Expected texts show what each position escapes: the colon of "/a:b" but not that of "C:/a",
  // the '@' of a host but not its '&', '=' or '+', and the '&' of a query but not its '/', '?' or
  // ':'. The path "x" gains a slash when a host comes before it.
  struct Case {
    std::string scheme, user, host;
    int port;
    std::string path, query, fragment, expected;
  } cases[] = {
      {"avfs", "", "", -1, "/localos", "", "", "avfs:/localos"},
      {"file", "", "", -1, "/a:b", "", "", "file:/a%3ab"},
      {"file", "", "", -1, "C:/a", "", "", "file:C:/a"},
      {"smb", "", "h", -1, "x", "", "", "smb://h/x"},
      {"smb", "", "h", 445, "x", "", "", "smb://h:445/x"},
      {"smb", "u s", "h&=+@", -1, "/p", "", "", "smb://u%20s@h&=+%40/p"},
      {"s", "", "", -1, "", "a/b?c:d&e", "f#g", "s:?a/b?c:d%26e#f%23g"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    // Filled field by field, so Modified stays false and the text is not parsed again.
    UriParts parts;
    parts.Scheme = ConvertFromUtf8(c.scheme);
    parts.UserInfo = ConvertFromUtf8(c.user);
    parts.Host = ConvertFromUtf8(c.host);
    parts.Port = c.port;
    parts.Path = ConvertFromUtf8(c.path);
    parts.Query = ConvertFromUtf8(c.query);
    parts.Fragment = ConvertFromUtf8(c.fragment);
    EXPECT_EQ(U8(UnparseUri(parts)), c.expected);
  }
}

TEST(UriUnparseTest, RoundTripOfParsedRecords) {
  // Components are compared instead of texts, because the text may change on the way: "/tmp/a
  // b?c%d" is rebuilt as "file:/tmp/a%20b%3fc%25d". The last two rows check that backslashes
  // survive as they are, in a drive path and after a server name.
  for (const char16_t* text : {u"avfs:/localos", u"smb://u@server:445/share/a%20b?x#y", u"/tmp/a b?c%d",
                               u"C:\\dir\\a b", u"\\\\server\\share\\x"}) {
    SCOPED_TRACE(U8(text));
    UriParts parts(text);
    UriParts again(UnparseUri(parts));
    EXPECT_EQ(again.Scheme, parts.Scheme);
    EXPECT_EQ(again.UserInfo, parts.UserInfo);
    EXPECT_EQ(again.Host, parts.Host);
    EXPECT_EQ(again.Port, parts.Port);
    EXPECT_EQ(again.Path, parts.Path);
    EXPECT_EQ(again.Query, parts.Query);
    EXPECT_EQ(again.Fragment, parts.Fragment);
  }
}

TEST(UriUnparseTest, RefusesPathsThatReadAsAuthorityAndBadPorts) {
  UriParts parts;
  parts.Scheme = u"file";
  // A slash followed by a backslash; both count as slashes, so written after "file:" this would
  // read back as a host.
  parts.Path = u"/\\x";
  Error e = Thrown([&] { UnparseUri(parts); }, kErrorUriComponent);
  EXPECT_EQ(WideField(e, "string"), "/\\x");
  EXPECT_EQ(U8(e.Describe()), "Incorrect URI component has been specified.");
  // With a host the same path is allowed, which leaves the port as the only reason for the second
  // refusal.
  parts.Host = u"h";
  parts.Port = 70000;
  ExpectThrown([&] { UnparseUri(parts); }, kErrorUriComponent);
}

TEST(UriUnparseTest, ModifiedRecordIsCheckedByParsingAgain) {
  UriParts parts(u"sch://h/p");
  parts.SetQuery(u"a=b&c");
  EXPECT_TRUE(parts.Modified);
  // '=' and '&' are escaped in the query, so separators put in through SetQuery come out as plain
  // data.
  EXPECT_EQ(U8(UnparseUri(parts)), "sch://h/p?a%3db%26c");
  EXPECT_FALSE(parts.Modified);

  UriParts bad;
  bad.Scheme = u"1x";  // no scheme can begin with a digit
  // Sets Modified, and that is what brings the bad scheme to light; an unmodified record would be
  // written as "1x:?q" without a check.
  bad.SetQuery(u"q");
  ExpectThrown([&] { UnparseUri(bad); }, kErrorUriInvalid);
  // A failed check leaves the flag set, so the next attempt checks again.
  EXPECT_TRUE(bad.Modified);
}

TEST(UriUtilsTest, PercentEncode) {
  // Escapes are written with lower-case hex digits.
  EXPECT_EQ(PercentEncode(u"a b/c?d", KeepSlashes), u"a%20b/c%3fd");
  EXPECT_EQ(PercentEncode(u"x:y", KeepNone), u"x%3ay");
  // These characters are escaped even with 0x3F, the value that keeps all the characters of the
  // "/\\?:&=+" case below.
  EXPECT_EQ(PercentEncode(u"@%\"#<>[]^`{}", 0x3F), u"%40%25%22%23%3c%3e%5b%5d%5e%60%7b%7d");
  // Units left alone whatever the flags: some punctuation, control characters, and units from 0x80
  // up, even half of a surrogate pair.
  const UString kept = UString(u"~!*|\t\x7f") + UChar(0x80) + UChar(0xE9) + UChar(0xD800);
  EXPECT_EQ(PercentEncode(kept, KeepNone), kept);
  EXPECT_EQ(PercentEncode(kept, 0x3F), kept);
  EXPECT_EQ(PercentEncode(u"/\\?:&=+", KeepNone), u"%2f%5c%3f%3a%26%3d%2b");
  EXPECT_EQ(PercentEncode(u"/\\?:&=+", 0x3F), u"/\\?:&=+");
  // Flags combine freely: '&' is escaped between two characters that are kept.
  EXPECT_EQ(PercentEncode(u"?&+", KeepQuestionMark | KeepPlus), u"?%26+");
}

TEST(UriUtilsTest, PercentDecode) {
  EXPECT_EQ(PercentDecode(u"%41%4a%4A"), u"AJJ");
  // A percent sign with fewer than two characters after it is copied unchanged; only a complete
  // escape with a wrong digit is an error.
  EXPECT_EQ(PercentDecode(u"100%"), u"100%");
  EXPECT_EQ(PercentDecode(u"%4"), u"%4");
  EXPECT_EQ(PercentDecode(u"%C3%A9"), (UString{0xC3, 0xA9}));
  // The error names the wrong digit 'g', not the valid '4' before it. Within a URI the grammar
  // refuses such an escape first, with kErrorUriInvalid.
  Error e = Thrown([] { PercentDecode(u"%4g"); }, kErrorUriPercent);
  EXPECT_EQ(WideField(e, "symbol"), "g");
  EXPECT_STREQ(e.GetLocation().function, "StringToHexDigit");
  EXPECT_EQ(U8(e.Describe()), "Incorrect symbol after the percent sign (%) in URI.");
}

TEST(UriUtilsTest, ToStringRefusesInvalidUtf8) {
  EXPECT_EQ(ToString("caf\xc3\xa9"), u"caf\u00e9");
  // 0xC3 opens a two-byte sequence that never ends. The error carries the original bytes in a
  // narrow field, since they have no UTF-16 form.
  Error e = Thrown([] { ToString("a\xc3"); }, kErrorUriConversion);
  EXPECT_STREQ(e.GetTextField("string"), "a\xc3");
  EXPECT_STREQ(e.GetLocation().function, "ToString");
}

TEST(UriUtilsTest, ParseQueryString) {
  // The rows fix the rules: the first of two equal names wins, an empty name is skipped, a name
  // without '=' gets an empty value, and values are decoded but names are not. A name runs up to
  // '=', so "a&b=c" is one pair named "a&b". Lower-casing reaches beyond ASCII.
  struct Case {
    std::u16string query;
    std::uint32_t flags;
    QueryMap expected;
  } cases[] = {
      {u"a=1&b=x%20y&a=2", 0, {{u"a", u"1"}, {u"b", u"x y"}}},
      {u"=v&k", 0, {{u"k", u""}}},
      {u"n%41=1", 0, {{u"n%41", u"1"}}},
      {u"A=1", kQueryLowerCaseNames, {{u"a", u"1"}}},
      {u"\u00c9T\u00c9=1", kQueryLowerCaseNames, {{u"\u00e9t\u00e9", u"1"}}},
      {u"A=1", 0, {{u"A", u"1"}}},
      {u"a=1&", 0, {{u"a", u"1"}}},
      {u"a&b=c", 0, {{u"a&b", u"c"}}},
      {u"", 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(U8(c.query));
    // The old entry must be gone afterwards, even for an empty query: the map is replaced, not
    // added to.
    QueryMap map{{u"old", u"x"}};
    ParseQueryString(c.query, map, c.flags);
    EXPECT_EQ(map, c.expected);
  }
  QueryMap map;
  ExpectThrown([&] { ParseQueryString(u"a=1&b=%zz&c=3", map); }, kErrorUriPercent);
  // A bad escape stops the work midway: the pair before it stays in the map, and "c=3" is never
  // reached.
  EXPECT_EQ(map, (QueryMap{{u"a", u"1"}}));
}

}  // namespace
}  // namespace Common
