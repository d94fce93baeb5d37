/*
 * Checks the reading of account answers without a network: the tests build answer texts, statuses
 * or redirect URLs in memory, pass them to a deserializer or helper, and compare codes, texts and
 * fields. Answer() wraps its pieces into a whole document, and Thrown() turns an exception into a
 * value, so the outer error and its reason can both be examined. Parsing and status reporting are
 * two steps: Parse throws for an answer it cannot read, while a refused status comes out only
 * through a later GetStatusError. The tests share no state, and a reader object parses one answer
 * here.
 */
#include "online/account_answers.h"

#include <gtest/gtest.h>

#include "common/error_test_util.h"
#include "common/utf8.h"
#include "online/account_errors.h"

namespace Backup::Online {
namespace {

using Common::Testing::ErrorText;

// The pieces are pasted in unescaped, so `data` can hold markup, and a literal "&" or "<" in the
// others would have to be escaped by the caller. "Data" is present even when it is empty.
Common::UString Answer(const std::string& status, const std::string& description, const std::string& data = "") {
  return Common::ConvertFromUtf8(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE RequestRPC>\n<ResponseRPC>"
      "<Status>" +
      status + "</Status><Description>" + description + "</Description><Data>" + data + "</Data></ResponseRPC>");
}

// The error that `parse` throws.
template <typename F>
Common::Error Thrown(F&& parse) {
  // Only Common::Error is caught; another exception type passes through and fails the calling
  // test.
  try {
    parse();
  } catch (const Common::Error& error) {
    return error;
  }
  // Reached when nothing was thrown. The empty error then fails the caller's comparison with the
  // expected code.
  return Common::Error();
}

TEST(AccountAnswersTest, StatusWordsMapToTheirErrors) {
  const Common::ErrorLocation here = ERROR_LOCATION;
  struct Case {
    const char16_t* status;
    std::uint32_t outer;
    const char* outerText;  // null: the description
    std::uint32_t inner;
    // Null leaves the inner text unchecked.
    const char* innerText;
  };
  // The first three words share the outer code 0x40014 and differ in the inner one; the others
  // vary the outer code over a common 0x12700BD. The last row shows that the words are
  // case-sensitive, unlike "OK": "badcredentials" counts as an unexpected answer.
  const Case cases[] = {
      {u"BadCredentials", 0x40014, "Access to the file is denied.", 0x1270003,
       "The user name or password is incorrect."},
      {u"BrandAccountDisabled", 0x40014, "Access to the file is denied.", 0x1270004, "desc"},
      {u"AccountAbsent", 0x40014, "Access to the file is denied.", 0x1270005, "desc"},
      {u"SubaccountAbsent", 0x12700A1, nullptr, 0x12700BD,
       "The request has failed. Status: 'SubaccountAbsent'; Description: 'desc'."},
      {u"SubaccountDisabled", 0x12700B5, "The cloud backup subscription has expired.", 0x12700BD, nullptr},
      {u"BadSubaccount", 0x12700B6, "Internal error: Subaccount is not found on the server.", 0x12700BD, nullptr},
      {u"InvalidSubaccount", 0x12700B7, "Internal error: Subaccount is invalid.", 0x12700BD, nullptr},
      {u"InternalError", 0x12700B9, "Server internal error.", 0x12700BD, nullptr},
      {u"DataCenterError", 0x12700BC, "Server error: The datacenter cannot handle the request.", 0x12700BD, nullptr},
      {u"Unheard", 0x1270006, "Internal error: Unexpected response from the server.", 0x12700BD,
       "The request has failed. Status: 'Unheard'; Description: 'desc'."},
      {u"badcredentials", 0x1270006, "Internal error: Unexpected response from the server.", 0x12700BD, nullptr},
  };
  for (const Case& c : cases) {
    // Every row passes "desc", so the fixed text expected for "BadCredentials" proves that the
    // ResponseStatus constructor replaced it.
    const Common::Error error = MakeErrorForStatus(ResponseStatus(c.status, u"desc"), here);
    const std::string what = Common::ConvertToUtf8(c.status);
    EXPECT_EQ(error.GetCode(), c.outer) << what;
    EXPECT_EQ(ErrorText(error), c.outerText ? c.outerText : "desc") << what;
    EXPECT_EQ(error.GetReason().GetCode(), c.inner) << what;
    if (c.innerText) {
      EXPECT_EQ(ErrorText(error.GetReason()), c.innerText) << what;
    }
  }
  for (const char16_t* ok : {u"OK", u"ok", u"Ok"}) {
    EXPECT_TRUE(MakeErrorForStatus(ResponseStatus(ok, u"d"), here).IsSuccess());
  }
}

TEST(AccountAnswersTest, MalformedAnswersFailTheParse) {
  struct Case {
    const char* what;
    Common::UString answer;
    // The outer code and text are the same for all rows, so a row lists only its reason.
    std::uint32_t reason;
    const char* reasonText;
  };
  // An empty required element and a missing one give the same code but different texts. The last
  // row is well-formed with status "OK", yet lacks the element name given to the reader, which is
  // why the message names "Url".
  const Case cases[] = {
      {"empty description", Answer("OK", ""), 0x980329, "The XML format in the server response is invalid."},
      {"empty status", Answer("", "d"), 0x980329, "The XML format in the server response is invalid."},
      {"no status", u"<R><Description>d</Description></R>", 0x980329, "Can't get \"Status\" XML tag!"},
      {"not XML", u"<R><Status>OK</Status>", 0x980329, nullptr},
      {"no result", Answer("OK", "d", "<Other/>"), 0x980329, "Can't get \"Url\" XML tag!"},
  };
  for (const Case& c : cases) {
    SimpleStringDeserializer reader(u"Url");
    const Common::Error error = Thrown([&] { reader.Parse(c.answer); });
    EXPECT_EQ(error.GetCode(), 0x12700ACu) << c.what;
    EXPECT_EQ(ErrorText(error), "Failed to parse the response.") << c.what;
    EXPECT_EQ(error.GetReason().GetCode(), c.reason) << c.what;
    // The "not XML" row has no text here because its message contains a position; the check after
    // the loop covers that form.
    if (c.reasonText) {
      EXPECT_EQ(ErrorText(error.GetReason()), c.reasonText) << c.what;
    }
  }
  // The syntax error names its place and ends with a line feed.
  SimpleStringDeserializer reader(u"Url");
  const std::string text = ErrorText(Thrown([&] { reader.Parse(u"<R>\n<Status>OK</Wrong>"); }).GetReason());
  EXPECT_EQ(text.rfind("XML parsing error: line: 2, column: ", 0), 0u) << text;
  EXPECT_EQ(text.back(), '\n');
}

TEST(AccountAnswersTest, FailedStatusLeavesTheResultUnreadAndReportsLater) {
  SimpleStringDeserializer reader(u"Url");
  // "Data" is empty here, which would fail under "OK" because "Url" is absent. Parse returns
  // normally since a refused status ends the reading before the result is looked up.
  reader.Parse(Answer("BadCredentials", "whatever the service says"));
  EXPECT_TRUE(reader.Result.empty());
  const Common::Error error = reader.GetStatusError(ERROR_LOCATION);
  EXPECT_EQ(error.GetCode(), 0x40014u);
  EXPECT_EQ(ErrorText(error.GetReason()), "The user name or password is incorrect.");
}

TEST(AccountAnswersTest, SubaccountListsAreReadInOrder) {
  SubaccountDeserializer reader;
  // The entries list their children in different orders and the first has no "Blocked", so fields
  // must be found by name and not by position.
  reader.Parse(Answer("OK", "d",
                      "<Subaccounts>"
                      "<S><id>7</id><CurrentStorageSize>3</CurrentStorageSize><Description>first</Description>"
                      "<Name>n1</Name><Expire>86400</Expire><LastModifiedTime>60</LastModifiedTime></S>"
                      "<S><id>0x10</id><CurrentStorageSize></CurrentStorageSize><Blocked>1</Blocked>"
                      "<Description></Description><Name>n2</Name><Expire>0</Expire>"
                      "<LastModifiedTime>0</LastModifiedTime></S>"
                      "<S><id>9</id><CurrentStorageSize>1</CurrentStorageSize><Blocked>0</Blocked>"
                      "<Description>x</Description><Name>n3</Name><Expire>0</Expire>"
                      "<LastModifiedTime>0</LastModifiedTime></S>"
                      "</Subaccounts>"));
  ASSERT_EQ(reader.Subaccounts.size(), 3u);
  EXPECT_EQ(reader.Subaccounts[0].Id, 7u);
  // The service counts in units of 1,048,576 bytes: 3 * 1048576 = 3145728.
  EXPECT_EQ(reader.Subaccounts[0].StorageSize, 3145728u);
  EXPECT_EQ(reader.Subaccounts[0].Name, u"n1");
  EXPECT_EQ(reader.Subaccounts[0].Description, u"first");
  // A missing "Blocked" means false, the same as "0" in the third entry.
  EXPECT_FALSE(reader.Subaccounts[0].Blocked);
  // "0x10" is read as hexadecimal, giving 16.
  EXPECT_EQ(reader.Subaccounts[1].Id, 16u);
  EXPECT_EQ(reader.Subaccounts[1].StorageSize, 0u);
  EXPECT_TRUE(reader.Subaccounts[1].Blocked);
  EXPECT_FALSE(reader.Subaccounts[2].Blocked);

  SubaccountDeserializer empty;
  // An empty list is a valid result for this reader, unlike for UpdateSubaccountDeserializer.
  empty.Parse(Answer("OK", "d", "<Subaccounts></Subaccounts>"));
  EXPECT_TRUE(empty.Subaccounts.empty());

  SubaccountDeserializer bad;
  const Common::Error error = Thrown([&] {
    bad.Parse(
        Answer("OK", "d", "<Subaccounts><S><id>1</id><CurrentStorageSize>x</CurrentStorageSize></S></Subaccounts>"));
  });
  EXPECT_EQ(error.GetCode(), 0x12700ACu);
  // The conversion error keeps its own code and is wrapped as the reason, so callers see one outer
  // code for every kind of unreadable answer.
  EXPECT_EQ(error.GetReason().GetCode(), 0x12700B9u);
  EXPECT_EQ(ErrorText(error.GetReason()), "Internal error. Value 'x' cannot be converted to a number.");
}

TEST(AccountAnswersTest, UpdateAnswerWithoutEntriesFails) {
  UpdateSubaccountDeserializer reader;
  const Common::Error error = Thrown([&] { reader.Parse(Answer("OK", "d", "<Subaccounts></Subaccounts>")); });
  EXPECT_EQ(error.GetCode(), 0x12700ACu);
  EXPECT_EQ(error.GetReason().GetCode(), 0x980329u);

  UpdateSubaccountDeserializer refused;
  refused.Parse(Answer("InternalError", "d"));  // the status is reported by GetStatusError
  EXPECT_EQ(refused.GetStatusError(ERROR_LOCATION).GetCode(), 0x12700B9u);

  UpdateSubaccountDeserializer one;
  // The root says "OK" while the entry is refused. Parse stores the entry's status as data and
  // does not throw for it.
  one.Parse(Answer("OK", "d",
                   "<Subaccounts><S><id>4</id><Status>BadCredentials</Status><Description></Description></S>"
                   "</Subaccounts>"));
  ASSERT_EQ(one.Statuses.size(), 1u);
  EXPECT_EQ(one.Statuses[0].Id, 4u);
  // The entry's description was empty; the text comes from the ResponseStatus constructor.
  EXPECT_EQ(one.Statuses[0].Status.Description, u"The user name or password is incorrect.");
}

TEST(AccountAnswersTest, RedirectUrlsGiveHostPortAndDecodedCipher) {
  // The cipher is found although it is not the first query parameter, and its "!" becomes a
  // carriage return.
  RedirectionDetails details = ParseRedirectionDetails(u"https://reg.example:8443/path?x=1&cipher=a!b");
  EXPECT_EQ(details.Host, u"reg.example");
  EXPECT_EQ(details.Port, 8443);
  EXPECT_EQ(details.Cipher, u"a\rb");

  // Percent decoding comes before the replacement: "%21" turns into "!" and then into a carriage
  // return, just like the literal one at the end.
  details = ParseRedirectionDetails(u"https://reg.example/?cipher=a%21b!");
  EXPECT_EQ(details.Port, 443);
  EXPECT_EQ(details.Cipher, u"a\rb\r");

  // An empty cipher and a missing one are the same error, and its text quotes the whole URL.
  for (const char16_t* url : {u"https://reg.example/?cipher=", u"https://reg.example/?other=1"}) {
    const Common::Error error = Thrown([&] { ParseRedirectionDetails(url); });
    EXPECT_EQ(error.GetCode(), 0x12700A6u);
    EXPECT_EQ(error.Describe(), u"Cannot find the cipher in '" + Common::UString(url) + u"'.");
  }
}

}  // namespace
}  // namespace Backup::Online
