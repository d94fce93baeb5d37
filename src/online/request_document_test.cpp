/*
 * Checks the request document from several sides: exact bytes and signature for a password login,
 * the escaping of single values, a round trip through Python's XML parser, and the ordering and
 * nesting of elements. Expected signatures are mostly rebuilt with Md5Hex from a signed text
 * spelled out in the test, so Md5Hex itself is pinned once against a literal digest. The round
 * trip needs a `python3` command on the machine that runs the tests.
 */
#include "online/request_document.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <sstream>
#include <string>

#include "common/error.h"
#include "common/utf8.h"
#include "file/temp_dir_test_util.h"
#include "online/redirect_document_test_util.h"
#include "platform/http_engine/raw_client_test_util.h"

namespace Backup::Online {
namespace {

std::string Utf8(const Common::UString& text) { return Common::ConvertToUtf8(text); }

// Kind keeps its default here, and the tests rely on that default being the password form.
Credentials PasswordLogin(Common::UString login, Common::UString password) {
  Credentials credentials;
  credentials.Login = std::move(login);
  credentials.Password = std::move(password);
  return credentials;
}

TEST(RequestDocumentTest, PasswordRedirectDocumentHasItsExactBytesAndSignature) {
  RequestElements parameters = MakeCredentialElements(PasswordLogin(u"u@x.io", u"pw"));
  parameters.Insert(RequestElement(u"Subaccount", u"-1"));
  const std::string passwordDigest = "8f455db12bc0344f63fdd22900915534";  // md5("pw")
  EXPECT_EQ(Utf8(Md5Hex(u"pw")), passwordDigest);
  // The values follow the sorted names: Account, BrandId, Client, EmailAddress, Password,
  // Subaccount. The login therefore appears twice, and the password takes part as its digest.
  const std::string sign =
      Utf8(Md5Hex(u"K#GetRedirect#u@x.io#1#FNW11 Agent#u@x.io#" + Common::AsciiToWide(passwordDigest) + u"#-1"));
  EXPECT_EQ(Utf8(BuildRequestDocument(u"GetRedirect", parameters, "K")),
            OnlineTesting::PasswordRedirectDocument(sign, passwordDigest));
}

TEST(RequestDocumentTest, EmptyParametersAndEscapedValues) {
  const Common::UString empty = BuildRequestDocument(u"CheckAccount", RequestElements(), "KEY");
  // Without parameters the signed text ends after the action with no trailing "#", and Data is
  // empty without a line feed inside it.
  EXPECT_NE(empty.find(u"<Sign>" + Md5Hex(u"KEY#CheckAccount") + u"</Sign>\n<Data></Data>\n</RequestRPC>\n"),
            Common::UString::npos);

  // Escaped in the document, signed as it stands: markup characters as
  // entities, control characters as character references.
  const struct {
    Common::UString value;
    // The expected text between the tags. In the last case it equals `value`, because quotation
    // marks and characters above 0x9F are written literally.
    Common::UString written;
  } cases[] = {
      {u"a&b<c>", u"a&amp;b&lt;c&gt;"},
      {u"x\r\ny\rz\n", u"x&#13;&#10;y&#13;z&#10;"},
      {u"t\tt", u"t&#9;t"},
      {u"\u007F\u0085\u009F", u"&#127;&#133;&#159;"},
      {u"\"q' \u00E9\u20AC ]]", u"\"q' \u00E9\u20AC ]]"},
  };
  for (const auto& c : cases) {
    RequestElements parameters;
    parameters.Insert(RequestElement(u"Name", c.value));
    const Common::UString document = BuildRequestDocument(u"Act", parameters, "KEY");
    // The line feed before "</Data>" belongs to the Name element, since each rendered element ends
    // with one.
    EXPECT_NE(document.find(u"<Data><Name>" + c.written + u"</Name>\n</Data>\n"), Common::UString::npos)
        << Utf8(document);
    // The signature is looked up over `value` and not `written`; signing the escaped form would
    // fail the cases in which the two differ.
    EXPECT_NE(document.find(u"<Sign>" + Md5Hex(u"KEY#Act#" + c.value) + u"</Sign>"), Common::UString::npos);
  }
}

// Characters that XML 1.0 does not allow, not even as references, fail the
// document rather than make one that the service cannot parse.
TEST(RequestDocumentTest, CharactersXmlCannotCarryFailTheDocument) {
  // The values sit next to the allowed ones: 0x08 lies just below tab, 0x0B and 0x0C between LF
  // and CR, 0x0E just above CR, and 0x1F just below the space.
  for (const char16_t c : {u'\0', u'\x01', u'\x08', u'\x0B', u'\x0C', u'\x0E', u'\x1F', u'\uFFFE', u'\uFFFF'}) {
    RequestElements parameters;
    // The count constructor keeps a 0 unit as part of the text, where a plain literal would end at
    // it.
    parameters.Insert(RequestElement(u"Name", u"a" + Common::UString(1, c) + u"b"));
    try {
      static_cast<void>(BuildRequestDocument(u"Act", parameters, "KEY"));
      ADD_FAILURE() << "no error for U+" << std::hex << static_cast<unsigned>(c);
    } catch (const Common::Error& error) {
      EXPECT_EQ(error.GetCode(), 0x980329u) << std::hex << static_cast<unsigned>(c);
    }
  }
}

// Reads the document with Python's XML parser (expat), independent of the
// writer: the text of each element of Data in order, the Sign, and the MD5
// that the service computes from the key, the Action and those texts.
Json::Value ParsedByPython(const Common::UString& document, const std::string& key) {
  TestTempDir dir;
  // ElementTree reports the text of an empty element as None, hence the `or ""`. The script joins
  // key, action and values with "#", the same form that BuildRequestDocument signs.
  static constexpr char kScript[] =
      "import hashlib, json, sys, xml.etree.ElementTree as E\n"
      "root = E.parse(sys.argv[1]).getroot()\n"
      "values = [child.text or \"\" for child in root.find(\"Data\")]\n"
      "signed = \"#\".join([sys.argv[2], root.findtext(\"Action\")] + values)\n"
      "print(json.dumps({\"values\": values, \"sign\": root.findtext(\"Sign\"),\n"
      "                  \"md5\": hashlib.md5(signed.encode()).hexdigest()}))\n";
  // The key goes onto the command line without quotes, so callers must pass a plain word such as
  // "KEY".
  const auto result = HttpTesting::RunCommand("python3 " + dir.Write("parse.py", kScript) + " " +
                                              dir.Write("request.xml", Utf8(document)) + " " + key);
  Json::Value parsed;
  std::istringstream(result.output) >> parsed;
  return parsed;
}

TEST(RequestDocumentTest, AnXmlParserReadsBackTheSignedValuesAndSignature) {
  // Line ends in each form, markup, outer spaces, "]]>" and an empty value: texts that a parser
  // would change or misread if they were written carelessly.
  const Common::UString values[] = {
      u"line\r\nend", u"cr\ronly", u"lf\nonly", u"tab\tinside", u"\r\n", u"<a href=\"x\">&amp;</a>",
      u" spaces kept ", u"a]]>b", u"\u00F1\u20AC\u6F22\u007F\u0085", u"",
  };
  RequestElements parameters;
  for (std::size_t i = 0; i < std::size(values); ++i) {
    // One digit per name keeps the sorted order equal to the array order. An eleventh value would
    // be named V10 and sort between V1 and V2, and the comparison by index below would no longer
    // match.
    parameters.Insert(RequestElement(u"V" + Common::AsciiToWide(std::to_string(i)), values[i]));
  }
  const Common::UString document = BuildRequestDocument(u"Act", parameters, "KEY");
  const Json::Value parsed = ParsedByPython(document, "KEY");
  // Stops the test here if the parser gave no object, before the result is read by name.
  ASSERT_TRUE(parsed.isObject()) << Utf8(document);
  ASSERT_EQ(parsed["values"].size(), std::size(values));
  for (Json::ArrayIndex i = 0; i < parsed["values"].size(); ++i) {
    EXPECT_EQ(parsed["values"][i].asString(), Utf8(values[i])) << i;
  }
  // The left side comes from the texts the parser read back, so equality shows that a receiver can
  // verify the signature from the parsed document alone.
  EXPECT_EQ(parsed["md5"].asString(), parsed["sign"].asString());
}

TEST(RequestDocumentTest, ElementsAreOrderedWithoutRegardToCaseAndKeepTheFirstOfAName) {
  RequestElements set;
  // Seven names go in and six stay: "ACCOUNT" meets the earlier "account" and is dropped.
  // "Subaccounts" comes before "Subaccount" here, so the expected order cannot result from
  // insertion order.
  for (const char16_t* name : {u"Subaccounts", u"BrandId", u"account", u"Subaccount", u"ACCOUNT", u"Z", u"a"}) {
    set.Insert(RequestElement(name, name));
  }
  std::vector<Common::UString> names;
  for (const RequestElement& element : set) names.push_back(element.Name);
  EXPECT_EQ(names, (std::vector<Common::UString>{u"a", u"account", u"BrandId", u"Subaccount", u"Subaccounts", u"Z"}));
  EXPECT_FALSE(set.Insert(RequestElement(u"brandid", u"other")));
}

TEST(RequestDocumentTest, ListsRenderTheirChildrenAndSignTheirTexts) {
  RequestElements entry;
  // Added out of order on purpose. Sorted without regard to case they become Description, id,
  // Name; by plain code units "Name" would come before "id".
  entry.Insert(RequestElement(u"id", u"7"));
  entry.Insert(RequestElement(u"Name", u"n"));
  entry.Insert(RequestElement(u"Description", u"d"));
  RequestElements wrapper;
  wrapper.Insert(RequestElement(u"Subaccount", entry));
  const RequestElement list(u"Subaccounts", wrapper);
  EXPECT_EQ(Utf8(RenderElement(list)),
            "<Subaccounts><Subaccount><Description>d</Description>\n<id>7</id>\n<Name>n</Name>\n"
            "</Subaccount>\n</Subaccounts>\n");
  // The names and the two enclosing levels leave no trace in the signed text; just the three leaf
  // values do, in sorted order.
  EXPECT_EQ(Utf8(RenderForSignature(list)), "#d#7#n");
}

TEST(RequestDocumentTest, CredentialBlocksFollowTheLoginForm) {
  struct Case {
    const char* what;
    Credentials credentials;
    std::vector<std::pair<Common::UString, Common::UString>> expected;
  };
  Credentials token;
  token.Login = u"u@x.io";
  token.Kind = Credentials::Form::Token;
  token.Token = u"eyJ.token";
  // Copied before AccountId is set, so `token` keeps it empty and covers the case in which the
  // element is left out.
  Credentials tokenWithAccount = token;
  tokenWithAccount.AccountId = u"acc-17";
  const Common::UString marker = u"lyg-514492p9-4517-8009-066v-7ok990523c1z:";
  // Two 0 units and an "x", built by count because a literal would end at its first 0. If the
  // digest stopped there too, it would equal that of the empty text, which the last check rules
  // out.
  const Common::UString predigested = Common::UString(2, u'\0') + u"x";
  const Case cases[] = {
      {"password",
       PasswordLogin(u"u@x.io", u"pw"),
       {{u"Account", u"u@x.io"},
        {u"BrandId", u"1"},
        {u"Client", u"FNW11 Agent"},
        {u"EmailAddress", u"u@x.io"},
        {u"Password", Md5Hex(u"pw")}}},
      {"token", token, {{u"BrandId", u"1"}, {u"JWT", u"eyJ.token"}}},
      {"token and account", tokenWithAccount, {{u"AccountId", u"acc-17"}, {u"BrandId", u"1"}, {u"JWT", u"eyJ.token"}}},
      // Typed passwords that look like the marker forms are digested as typed.
      {"password like a token",
       PasswordLogin(u"u", marker + u"abc"),
       {{u"Account", u"u"},
        {u"BrandId", u"1"},
        {u"Client", u"FNW11 Agent"},
        {u"EmailAddress", u"u"},
        {u"Password", Md5Hex(marker + u"abc")}}},
      {"password like a digest",
       PasswordLogin(u"u", predigested),
       {{u"Account", u"u"},
        {u"BrandId", u"1"},
        {u"Client", u"FNW11 Agent"},
        {u"EmailAddress", u"u"},
        {u"Password", Md5Hex(predigested)}}},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<Common::UString, Common::UString>> actual;
    // The set is iterated in its sorted order, so the comparison checks the order of the elements
    // as well as their values.
    for (const RequestElement& element : MakeCredentialElements(c.credentials)) {
      actual.emplace_back(element.Name, element.TextValue);
    }
    EXPECT_EQ(actual, c.expected) << c.what;
  }
  // The digest of a text with a 0 unit covers the whole text.
  EXPECT_NE(Md5Hex(predigested), Md5Hex(u""));
}

TEST(RequestDocumentTest, UnpairedSurrogateFailsTheConversion) {
  try {
    // A high surrogate with nothing after it, which takes the error branch of ToUtf8Strict through
    // its length test.
    static_cast<void>(Md5Hex(Common::UString(1, static_cast<char16_t>(0xD800))));
    ADD_FAILURE() << "no error";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetCode(), 0xE60003u);
  }
  EXPECT_EQ(Utf8(MissingTagText(u"Url")), "Can't get \"Url\" XML tag!");
}

}  // namespace
}  // namespace Backup::Online
