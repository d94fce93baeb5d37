/*
 * Checks the handler made by CreateStatisticsHandler against a session manager whose history the
 * tests fill themselves. Each test counts requests of chosen kinds in the history, closes periods
 * or leaves them open, then asks for /stat with different time_interval values. CountedRequests
 * reduces an answer's JSON to the pairs it counted, and as every period is given a different pair,
 * the set shows which periods went into the report.
 */
#include "mobile/statistics_handler.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <set>
#include <string>

#include "http/json_text.h"
#include "http/session_test_util.h"
#include "http/statistics.h"
#include "mobile/handler_answer_test_util.h"

namespace Http {
namespace {

using Statistics::History;

const std::map<std::string, std::string> kHeaders{
    {"Cache-Control", "no-cache"}, {"Content-Type", "application/json"}, {"Expires", "Thu, 1 Jan 2015 00:00:00 GMT"}};

// The "operation/item" pairs a report counts requests for.
std::set<std::string> CountedRequests(const std::string& body) {
  Json::Value report;
  Json::CharReaderBuilder builder;
  std::string errors;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  EXPECT_TRUE(reader->parse(body.data(), body.data() + body.size(), &report, &errors)) << body;
  // A set, so a pair counted in several periods shows up once and the order of the report's
  // entries plays no part in the comparison.
  std::set<std::string> pairs;
  // A missing member reads as null and gives no rounds, so a report of another shape ends as an
  // empty set and fails the caller's comparison.
  for (const Json::Value& entry : report["statistics"]["requests"]) {
    pairs.insert(entry["request"]["operationType"].asString() + "/" + entry["request"]["itemType"].asString());
  }
  return pairs;
}

// The two amounts are arbitrary: the tests look at which pairs appear, not at their figures.
void CountOne(History& history, int operation, int item) {
  history.GetCurrent()->GetRequests(operation, item)->AddSuccess(5, 10);
}

TEST(StatisticsHandlerTest, TheIntervalPicksTheOpenPeriodTheNewestClosedOrSeveralMerged) {
  auto manager = std::make_shared<Testing::TestSessionManager>(nullptr);
  History& history = manager->GetStatistics();
  CountOne(history, Statistics::kOperationBackup, Statistics::kItemPhotos);
  history.ClosePeriod();
  CountOne(history, Statistics::kOperationBrowse, Statistics::kItemContacts);
  history.ClosePeriod();
  CountOne(history, Statistics::kOperationRestore, Statistics::kItemMessages);
  const std::unique_ptr<Server::RequestHandler> handler = CreateStatisticsHandler(manager);

  enum Expected { kOpen, kNewest, kBoth };
  // Zero, missing or unreadable values pick the newest closed period, positive ones merge both
  // closed periods, and negative ones pick the open one. Cut to 32 bits, 4294967296 becomes 0,
  // 4294967297 becomes 1 and 2147483648 becomes -2147483648. Of a repeated parameter the first
  // counts.
  const struct {
    const char* url;
    Expected expected;
  } cases[] = {
      {"/stat", kNewest},
      {"/stat?time_interval=", kNewest},
      {"/stat?time_interval=abc", kNewest},
      {"/stat?time_interval=0", kNewest},
      {"/stat?other=1", kNewest},
      {"/stat?time_interval=1", kBoth},
      {"/stat?time_interval=+1days", kBoth},
      {"/stat?time_interval=1000", kBoth},
      {"/stat?time_interval=-1", kOpen},
      {"/stat?time_interval=-1000", kOpen},
      {"/stat?time_interval=%2D1", kOpen},
      {"/stat?a=b&time_interval=1&time_interval=-1", kBoth},
      // Read as a long, then cut to 32 bits.
      {"/stat?time_interval=4294967296", kNewest},
      {"/stat?time_interval=4294967297", kBoth},
      {"/stat?time_interval=2147483648", kOpen},
  };
  // Taken straight from the history, so the handler's body must match the compact form of the same
  // report byte for byte.
  const std::string newest = WriteCompactJson(history.GetReport(0));
  const std::string both = WriteCompactJson(history.GetReport(1));
  for (const auto& c : cases) {
    const Testing::Answer answer = Testing::GetAnswer(*handler, c.url);
    EXPECT_EQ(answer.status, 200) << c.url;
    EXPECT_EQ(answer.headers, kHeaders) << c.url;
    switch (c.expected) {
      case kNewest:
        EXPECT_EQ(answer.body, newest) << c.url;
        EXPECT_EQ(CountedRequests(answer.body), (std::set<std::string>{"BROWSE/CONTCTS"})) << c.url;
        break;
      case kBoth:
        EXPECT_EQ(answer.body, both) << c.url;
        EXPECT_EQ(CountedRequests(answer.body), (std::set<std::string>{"BACKUP/PHOTOS", "BROWSE/CONTCTS"})) << c.url;
        break;
      case kOpen: EXPECT_EQ(CountedRequests(answer.body), (std::set<std::string>{"RESTORE/MESSGES"})) << c.url; break;
    }
  }
}

// With no closed period to report, 0 and 3 fall back to the open period, which -1 asks for
// outright.
TEST(StatisticsHandlerTest, BeforeAnyPeriodClosedEveryIntervalAnswersTheOpenOne) {
  auto manager = std::make_shared<Testing::TestSessionManager>(nullptr);
  CountOne(manager->GetStatistics(), Statistics::kOperationBackup, Statistics::kItemDevice);
  const std::unique_ptr<Server::RequestHandler> handler = CreateStatisticsHandler(manager);
  for (const char* url : {"/stat", "/stat?time_interval=0", "/stat?time_interval=3", "/stat?time_interval=-1"}) {
    const Testing::Answer answer = Testing::GetAnswer(*handler, url);
    EXPECT_EQ(answer.status, 200) << url;
    EXPECT_EQ(answer.headers, kHeaders) << url;
    EXPECT_EQ(CountedRequests(answer.body), (std::set<std::string>{"BACKUP/DEVICE"})) << url;
  }
}

TEST(StatisticsHandlerTest, WithoutASessionManagerTheRequestFailsWithoutAnAnswer) {
  const std::unique_ptr<Server::RequestHandler> handler = CreateStatisticsHandler(nullptr);
  auto request = std::make_unique<SimpleRequest>(kHttp11, kMethodGet, "/stat?time_interval=-1",
                                                 std::map<std::string, std::string>{}, nullptr);
  std::unique_ptr<Response> slot;
  Async::WaitingHandler completion;
  // The failure travels through the completion alone: Handle returns null, the response slot stays
  // empty, and Wait throws the error.
  EXPECT_EQ(handler->Handle(std::move(request), slot, completion), nullptr);
  EXPECT_THROW(completion.Wait(), Common::Error);
  EXPECT_EQ(completion.GetError().GetCode(), 1u);
  EXPECT_EQ(slot, nullptr);
}

}  // namespace
}  // namespace Http
