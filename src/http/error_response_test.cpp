/*
 * Checks the error answers from outside, through status, headers and body text. Chain builds the
 * errors, BodyText and HeaderMap take a response apart, and WithoutDate masks the changing time so
 * that whole documents can be compared as strings. The table test parses the JSON instead, because
 * it needs only two members. Codes are written as plain numbers rather than by their constants, so
 * changing a constant's value makes a test fail.
 */
#include "http/error_response.h"

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>

#include <cctype>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/error_format.h"

namespace Http {
namespace {

// A fixed function name and line number let the tests look for ":42, Raise" in the formatted
// location.
const Common::ErrorLocation kSite = ERROR_LOCATION_AT("Raise", 42);

// Relies on a single GetData call, asked for as much as possible, to deliver the whole body in one
// piece; the size read beforehand sets the length of the string. An empty body returns before
// GetData is called.
std::string BodyText(Response& response) {
  Body* body = response.GetBody();
  const std::uint64_t size = body->GetSize();
  if (size == 0) return {};
  return std::string(reinterpret_cast<const char*>(body->GetData(UINT64_MAX)), size);
}

// Collects every visited header, so comparing the map with kJsonHeaders also exposes an unexpected
// extra name. A name visited twice keeps its later value.
std::map<std::string, std::string> HeaderMap(const Response& response) {
  struct Collector : HeaderVisitor {
    std::map<std::string, std::string> seen;
    void Visit(const std::string& name, const std::string& value) override { seen[name] = value; }
  } collector;
  response.GetHeaders().Visit(collector);
  return collector.seen;
}

// The error text is dropped by passing null, so callers print the body themselves when parsing
// fails.
bool ParseJson(const std::string& text, Json::Value& value) {
  const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
  return reader->parse(text.data(), text.data() + text.size(), &value, nullptr);
}

const std::map<std::string, std::string> kJsonHeaders = {{"Content-Type", "application/json"}};

// A chain of plain records, head first.
Common::Error Chain(const std::vector<std::uint32_t>& codes) {
  // Built from the back, since a link needs its reason ready before it can take it: for {A, B}, B
  // is made first and then added to A. The last code has no reason to add, and an empty list gives
  // an empty error.
  Common::Error error;
  for (auto it = codes.rbegin(); it != codes.rend(); ++it) {
    Common::Error link(*it, "text", kSite);
    if (error.IsFailure()) link.AddReason(error);
    error = link;
  }
  return error;
}

// True when `text` has the shape of `pattern`, where "9" stands for a digit.
bool HasShape(const std::string& text, const std::string& pattern) {
  // Equal lengths are required first, which keeps the index valid in both strings. The cast
  // matters because isdigit is undefined for negative char values. Digits are not checked for
  // range, so a month of 99 would pass.
  if (text.size() != pattern.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (pattern[i] == '9' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != pattern[i]) return false;
  }
  return true;
}

// The date member is the only part that changes between calls: a UTC time is
// replaced by "D"; anything else is left for the comparison to show.
std::string WithoutDate(const std::string& body) {
  const std::string key = "\"date\":\"";
  const std::size_t start = body.find(key);
  if (start == std::string::npos) return body;
  const std::size_t from = start + key.size();
  const std::size_t end = body.find('"', from);
  // The shape includes three decimals and the final "Z", so a time in another format stays in the
  // body and makes the comparison fail. The closing quote is kept, giving "date":"D".
  if (end == std::string::npos || !HasShape(body.substr(from, end - from), "9999-99-99T99:99:99.999Z")) return body;
  return body.substr(0, from) + "D" + body.substr(end);
}

TEST(ErrorResponseTest, ReasonTableDecidesStatusReasonAndDomain) {
  struct Case {
    std::uint16_t proposed;
    std::vector<std::uint32_t> chain;
    std::uint16_t status;
    const char* reason;
    const char* domain;
  };
  // Each row gives the proposed status and the chain, then the expected answer. Where proposed and
  // final status differ, the table replaced it, as 404 to 400 for 0x2A00019. The 410 and 422 rows
  // use unusual proposals to show that the status is passed through and not reset to 500. The case
  // 0x2A00045 before 0x2720136 would be 404 by its head, but the account server row comes earlier
  // and keeps 500.
  const Case cases[] = {
      // The whole chain is searched, not only the head.
      {500, {0x2A00001, 0x2A00034}, 503, "QueueOverflow", "access"},
      {500, {0x2A00001, 0x2A00002, 0x40004}, 507, "quotaExceeded", "access"},
      // Table order decides, not chain order.
      {500, {0x2A00010, 0x2A00034}, 401, "WrongAccountType", "access"},
      {500, {0x2A00034, 0x2A00010}, 401, "WrongAccountType", "access"},
      {500, {0x2A00045, 0x2720136}, 500, "accountServerUnavailable", "access"},
      {404, {0x2A00019}, 400, "InvalidQuery", "global"},
      {500, {0x2720136}, 500, "accountServerUnavailable", "access"},
      {422, {0x203000F}, 422, "certificateError", "access"},
      {500, {0x2A00048}, 507, "quotaExceeded", "access"},
      {500, {0x27B0007}, 401, "WebTokenExpired", "access"},
      {500, {0x2A0000B}, 401, "InvalidCredentials", "access"},
      {500, {0x2A00033}, 503, "BackupQueueOverflow", "access"},
      {500, {0x2A00028}, 503, "ArchiveLocked", "access"},
      {500, {0x2A0004B}, 404, "NotFound", "global"},
      {500, {0x2A00025}, 404, "NotFound", "global"},
      {400, {0x2A00001, 0x2A00045}, 404, "NotFound", "global"},
      {410, {0x2A0001F}, 410, "internalError", "global"},
      {500, {0x2A00016, 0x2A00001}, 500, "internalError", "global"},
  };
  for (const Case& c : cases) {
    // The code chain serves as label, so a failing row can be recognized in the output.
    const std::string label = FormatErrorCodes(Chain(c.chain));
    const auto response = MakeErrorResponse(c.proposed, Chain(c.chain));
    EXPECT_EQ(response->GetStatus(), c.status) << label;
    const std::string body = BodyText(*response);
    Json::Value document;
    // Stops the test at a body that does not parse, because the member checks below would say
    // nothing about it.
    ASSERT_TRUE(ParseJson(body, document)) << body;
    EXPECT_EQ(document["reason"].asString(), c.reason) << label;
    EXPECT_EQ(document["domain"].asString(), c.domain) << label;
    EXPECT_EQ(HeaderMap(*response), kJsonHeaders) << label;
  }
}

TEST(ErrorResponseTest, DocumentDescribesTheWholeChainInCompactForm) {
  const auto response = MakeErrorResponse(500, Chain({0x2A00001, 0x2A00034}));
  ASSERT_EQ(response->GetStatus(), 503);
  const std::string tag = Common::FormatErrorLocation(kSite);
  // Members appear in alphabetical order, not in the order they were assigned, so "suberror" with
  // the whole inner tree stands before the outer "text". Both codes have module 672 (0x2A0), and
  // their low halves are 1 and 52 (0x34).
  const std::string tree = "{\"code\":1,\"lineTag\":\"" + tag +
                           "\",\"module\":672,\"suberror\":{\"code\":52,\"lineTag\":\"" + tag +
                           "\",\"module\":672,\"suberror\":null,\"text\":\"text\"},\"text\":\"text\"}";
  // The comparison covers the full body, including the absence of blanks and the closing newline.
  // Plain records still declare the field "$module", so their context is an object and not null.
  EXPECT_EQ(WithoutDate(BodyText(*response)),
            "{\"context\":{\"$module\":\"tarvenhost_dulma64_122\"},\"date\":\"D\",\"domain\":\"access\",\"origin\":" +
                tree + ",\"reason\":\"QueueOverflow\",\"serCode\":\"0x02a00001+0x02a00034\"}\n");
  EXPECT_EQ(tag.rfind("0x", 0), 0u);
  EXPECT_NE(tag.find(":42, Raise"), std::string::npos) << tag;
}

TEST(ErrorResponseTest, ContextAndTextsAreNarrowedFieldByField) {
  // "Ghost" is listed among the names but has no type and no value, so it falls through both text
  // forms to the number 0. "$module" is listed last and yet comes first in the answer, as "$"
  // sorts before letters.
  static const Common::ErrorFieldKind kind("Error,Item,Wide,Ghost,$module",
                                           {{"Error", Common::ErrorFieldType::Number},
                                            {"Item", Common::ErrorFieldType::Text},
                                            {"Wide", Common::ErrorFieldType::WideText}});
  // U+0141 keeps its low byte 0x41 ("A"); U+00E9 its byte 0xE9.
  const Common::Error error(0x2A00045, u"Item \u0141 caf\u00e9", kind, {std::int64_t{-5001}, "photos/1", u"w\u0142"},
                            kSite);
  const auto response = MakeErrorResponse(500, error);
  const std::string body = BodyText(*response);
  // Shows each form once: -5001 as 64-bit hexadecimal, the 8-bit text unchanged, and U+0142 cut to
  // 0x42, which turns the wide text into "wB".
  EXPECT_NE(body.find("\"context\":{\"$module\":\"tarvenhost_dulma64_122\",\"Error\":\"0xffffffffffffec77\","
                      "\"Ghost\":\"0x0\",\"Item\":\"photos/1\",\"Wide\":\"wB\"}"),
            std::string::npos)
      << body;
  EXPECT_NE(body.find("\"text\":\"Item A caf\xe9\"}"), std::string::npos) << body;
  EXPECT_EQ(response->GetStatus(), 404);
}

TEST(ErrorResponseTest, RecordWithoutFieldNamesHasNullContext) {
  // An empty list of names, rather than a null pointer, reaches the second half of the check in
  // MakeContext.
  static const Common::ErrorFieldKind noFields("", {});
  const auto response = MakeErrorResponse(500, Common::Error(0x2A00001, "plain", noFields, {}, kSite));
  const std::string body = BodyText(*response);
  // Matching at position 0 works because "context" sorts before all other members of the document.
  EXPECT_EQ(body.rfind("{\"context\":null,\"date\":", 0), 0u) << body;
  EXPECT_NE(body.find("\"suberror\":null"), std::string::npos) << body;
}

TEST(ErrorResponseTest, EmptyErrorAnswersJsonNullWithTheProposedStatus) {
  for (std::uint16_t status : {500, 404}) {
    const auto response = MakeErrorResponse(status, Common::Error());
    EXPECT_EQ(response->GetStatus(), status);
    // The body is the JSON word null plus the writer's newline, not an empty body.
    EXPECT_EQ(BodyText(*response), "null\n");
    EXPECT_EQ(HeaderMap(*response), kJsonHeaders);
  }
  EXPECT_EQ(MakeInternalErrorResponse(Common::Error())->GetStatus(), 500);
  EXPECT_TRUE(MakeErrorTree(Common::Error()).isNull());
}

TEST(ErrorResponseTest, CodeChainText) {
  EXPECT_EQ(FormatErrorCodes(Common::Error()), "0x00000000");
  EXPECT_EQ(FormatErrorCodes(Chain({0x2A00034})), "0x02a00034");
  EXPECT_EQ(FormatErrorCodes(Chain({0x2A00034, 0x2720136})), "0x02a00034+0x02720136");
  // Codes are padded to eight lower-case digits, so 0x40004 reads 0x00040004, and the head comes
  // first.
  EXPECT_EQ(FormatErrorCodes(Chain({0xFFF1, 0x2A00001, 0x40004})), "0x0000fff1+0x02a00001+0x00040004");
}

TEST(ErrorResponseTest, QueueOverflowAnswer) {
  const auto response = MakeQueueOverflowResponse(kSite);
  EXPECT_EQ(response->GetStatus(), 503);
  const std::string body = WithoutDate(BodyText(*response));
  // "reason" and "serCode" sort last, so the brace and newline in the pattern pin them to the end
  // of the document and prove that the chain has just one link.
  EXPECT_NE(body.find("\"reason\":\"QueueOverflow\",\"serCode\":\"0x02a00034\"}\n"), std::string::npos) << body;
  EXPECT_NE(body.find("\"text\":\"Queue overflow.\""), std::string::npos) << body;
  // The internal-error shorthand keeps the table's status for the same error.
  EXPECT_EQ(MakeInternalErrorResponse(MakeQueueOverflowError(kSite))->GetStatus(), 503);
}

TEST(ErrorResponseTest, ArchiveEncryptedAnswer) {
  // The quote inside the id must come out escaped, which shows that the id passes through the JSON
  // writer and is not pasted into the text.
  const auto response = MakeArchiveEncryptedResponse("A1\"x");
  EXPECT_EQ(response->GetStatus(), 403);
  EXPECT_EQ(BodyText(*response), "{\"archiveID\":\"A1\\\"x\",\"domain\":\"access\",\"reason\":\"ArchiveEncrypted\"}\n");
  EXPECT_EQ(HeaderMap(*response), kJsonHeaders);

  // Records every completion code, so the comparison with a single 0 below proves both success and
  // exactly one call.
  struct Handler : Async::ActionHandler {
    std::vector<std::uint32_t> codes;
    void OnComplete(Common::Error error) override { codes.push_back(error.GetCode()); }
  } handler;
  // Starts with a 200 answer in place, so that the 403 found afterwards proves it was replaced.
  std::unique_ptr<Response> slot = std::make_unique<SimpleResponse>(200);
  EXPECT_EQ(ReplyArchiveEncrypted("B2", slot, handler), nullptr);
  EXPECT_EQ(handler.codes, std::vector<std::uint32_t>{0});
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(slot->GetStatus(), 403);
  EXPECT_EQ(BodyText(*slot), "{\"archiveID\":\"B2\",\"domain\":\"access\",\"reason\":\"ArchiveEncrypted\"}\n");
}

}  // namespace
}  // namespace Http
