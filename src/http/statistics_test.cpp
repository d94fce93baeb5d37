/*
 * Checks what the statistics count and how their periods are closed, merged and written as JSON,
 * using a clock that moves only when a test moves it. A test typically counts through
 * History::GetCurrent, ends the period with the fixture's Close and compares either the report
 * that Close returns or one from GetReport. The argument of GetReport picks the periods: -1 gives
 * the open one, and n from 0 up gives the newest closed one merged with up to n before it. The
 * clock is one variable shared by the whole file, so the fixture sets it back before each of its
 * tests.
 */
#include "http/statistics.h"

#include <gtest/gtest.h>
#include <json/value.h>

#include <atomic>
#include <cctype>
#include <cstdint>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "http/archive_trace_test_util.h"
#include "http/json_text.h"

namespace Http::Statistics {
namespace {

// 2020-09-13T12:26:40Z; periods of the tests are ten minutes apart from it.
constexpr std::int64_t kBase = 1600000000000;
constexpr std::int64_t kPeriod = 600000;

// Atomic because the threaded test moves the time in Close while other threads are counting and
// may read it through TestClock.
std::atomic<std::int64_t> now{kBase};
std::int64_t TestClock() { return now.load(); }

class StatisticsTest : public ::testing::Test {
 protected:
  // Runs before the test body builds its History, so the first period of each fixture test starts
  // at kBase whatever the test before it did to the clock.
  void SetUp() override { now = kBase; }
  // Closes the current period at the next ten-minute mark.
  Json::Value Close(History& history) {
    // The clock has to move before the close: the new time is both the end of the closed period
    // and the start of the next, so after k calls the open period starts at kBase + k * kPeriod.
    now += kPeriod;
    return history.ClosePeriod();
  }
};

const Common::ErrorLocation kSite = ERROR_LOCATION_AT("Count", 7);

// The UTC text of a time in milliseconds, as a closed period writes it.
std::string UtcText(std::int64_t milliseconds) {
  const std::time_t seconds = milliseconds / 1000;
  std::tm fields{};
  gmtime_r(&seconds, &fields);
  char buffer[32];
  // The milliseconds are fixed text because the report cuts a closed period's time to whole
  // seconds. The result has 24 characters and fits the buffer with its terminator.
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S.000Z", &fields);
  return buffer;
}

// "2020-09-13T12:26:40.123" followed by "Z" or an offset such as "+02:00".
bool IsLocalIsoTime(const std::string& text) {
  // A '9' stands for any digit and every other character for itself.
  const std::string shape = "9999-99-99T99:99:99.999";
  if (text.size() < shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    // The cast is needed because isdigit is undefined for a negative char other than EOF.
    const bool digit = std::isdigit(static_cast<unsigned char>(text[i])) != 0;
    if (shape[i] == '9' ? !digit : text[i] != shape[i]) return false;
  }
  const std::string zone = text.substr(shape.size());
  // Of an offset only the length, the sign and the colon are checked, since its digits depend on
  // the time zone of the machine.
  return zone == "Z" || (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':');
}

// The code-chain texts of a requests report's "Errors", in order.
std::vector<std::string> ErrorTexts(const Json::Value& report) {
  std::vector<std::string> texts;
  // A null "Errors" has nothing to iterate over, so a report without failures gives an empty
  // vector.
  for (const Json::Value& entry : report["Errors"]) texts.push_back(entry["error"]["serCode"].asString());
  return texts;
}

// The result refers into the report. A caller that passes a temporary has to copy what it needs
// within the same statement, as the tests do by storing a Json::Value.
const Json::Value& FirstRequest(const Json::Value& report) { return report["statistics"]["requests"][0]["request"]; }

TEST(StatisticsClassificationTest, PathsGiveItemTypesAndTrafficKinds) {
  const std::pair<const char*, ItemType> cases[] = {
      {"/v1/archives/A/device_info/", kItemDevice},
      {"/v1/archives/A/data/contacts/device/", kItemDevice},  // "device" is tested first
      {"/v1/archives/A/data/contacts/", kItemContacts},
      {"/v1/archives/A/data/photos/", kItemPhotos},
      {"/v1/archives/A/data/messages/", kItemMessages},
      {"/v1/archives/A/data/calendars/", kItemCalendars},
      {"/v1/archives/A/data/notes/", kItemUnknown},
  };
  // The path is streamed into the message so that a failing row can be told from the others.
  for (const auto& [path, type] : cases) EXPECT_EQ(GetItemType(path), type) << path;
  EXPECT_TRUE(IsJsonPath("/v1/archives/A/data/photos/1/"));
  EXPECT_FALSE(IsJsonPath("/v1/archives/A/data/photos/1/body/0"));
  EXPECT_STREQ(GetItemTypeName(kItemContacts), "CONTCTS");
  // EXPECT_STREQ tells a null pointer from an empty string, so this also requires that a number
  // outside the known types still gives a usable C string.
  EXPECT_STREQ(GetItemTypeName(6), "");
  EXPECT_STREQ(GetOperationTypeName(kOperationRestore), "RESTORE");
  EXPECT_STREQ(GetBackupTypeName(-1), "");
}

// Pins the whole text, including the key order (Json::Value sorts member names, capitals first)
// and the line end. RESTORE is counted first but BACKUP is written first, because requests are
// ordered by type and not by arrival. The 12.9 ms failure appears as 12, and each direction shows
// the kind that had no traffic as 0.
TEST_F(StatisticsTest, ClosedPeriodReportIsByteExact) {
  History history(TestClock);
  Snapshot* current = history.GetCurrent();
  current->GetRequests(kOperationRestore, kItemPhotos)->AddFailure(12.9, Common::Error(0x2A00045, kSite));
  current->GetRequests(kOperationBackup, kItemContacts)->AddSuccess(3, 100);
  current->GetTraffic().AddIncoming(kTrafficOther, 100);
  current->GetTraffic().AddOutgoing(kTrafficBinary, 7);
  const std::string report = WriteCompactJson(Close(history));
  const std::string nullDuration = "{\"duration\":null}";
  const std::string zeroTasks =
      "{\"writeTasks\":{\"allocatedSizeBytes\":{\"added\":0,\"removed\":0},\"current\":{\"allocatedSizeBytes\":0,"
      "\"dataSizeBytes\":0,\"tasksCount\":0},\"dataSizeBytes\":{\"added\":0,\"removed\":0},\"tasksCreatedCount\":0,"
      "\"tasksDestroyedCount\":0}}";
  EXPECT_EQ(report,
            "{\"statistics\":{\"dataTransferred\":{\"incoming\":{\"binary\":0,\"other\":100},\"outcoming\":{\"binary\":"
            "7,\"other\":0},\"total\":{\"incoming\":100,\"outcoming\":7}},\"memoryUsage\":" +
                zeroTasks +
                ",\"periodEndTime\":\"2020-09-13T12:36:40.000Z\",\"periodStartTime\":\"2020-09-13T12:26:"
                "40.000Z\",\"requests\":[{\"request\":{\"Errors\":null,\"failedDuration\":" +
                nullDuration +
                ",\"itemType\":\"CONTCTS\",\"operationType\":\"BACKUP\",\"successDuration\":{\"duration\":{"
                "\"average\":{\"millisecs\":3},\"elementsCount\":1,\"max\":{\"millisecs\":3},\"min\":{\"millisecs\":3}"
                "}}}},{\"request\":{\"Errors\":[{\"error\":{\"count\":1,\"serCode\":\"0x02a00045\"}}],"
                "\"failedDuration\":{\"duration\":{\"average\":{\"millisecs\":12},\"elementsCount\":1,\"max\":{"
                "\"millisecs\":12},\"min\":{\"millisecs\":12}}},\"itemType\":\"PHOTOS\",\"operationType\":\"RESTORE\","
                "\"successDuration\":" +
                nullDuration + "}}]}}\n");
}

TEST_F(StatisticsTest, MergedPeriodsSumCountsAndKeepExtremes) {
  History history(TestClock);
  // Fetches the counters anew for each count. Counters kept from before a close would still belong
  // to the closed period.
  auto requests = [&] { return history.GetCurrent()->GetRequests(kOperationBackup, kItemPhotos); };
  for (double d : {5, 15}) requests()->AddSuccess(d, 0);
  Close(history);
  for (double d : {10, 20, 30}) requests()->AddSuccess(d, 0);
  Close(history);

  // The merge has to weigh by count: (5 + 15 + 10 + 20 + 30) / 5 is 16, while the mean of the two
  // period averages, 10 and 20, would be 15. The smallest value comes from the older period and
  // the largest from the newer one.
  const Json::Value duration = FirstRequest(history.GetReport(1))["successDuration"]["duration"];
  EXPECT_EQ(duration["elementsCount"].asUInt(), 5u);
  EXPECT_EQ(duration["average"]["millisecs"].asUInt(), 16u);
  EXPECT_EQ(duration["min"]["millisecs"].asUInt(), 5u);
  EXPECT_EQ(duration["max"]["millisecs"].asUInt(), 30u);

  // Averages are truncated: nine 13 ms and one 12 ms average 12.9 ms.
  for (int i = 0; i < 9; ++i) requests()->AddSuccess(13, 0);
  requests()->AddSuccess(12, 0);
  // Read with -1 and without a close, so the five durations of the closed periods must not show up
  // among these ten.
  const Json::Value open = FirstRequest(history.GetReport(-1))["successDuration"]["duration"];
  EXPECT_EQ(open["average"]["millisecs"].asUInt(), 12u);
  EXPECT_EQ(open["elementsCount"].asUInt(), 10u);
}

TEST_F(StatisticsTest, ReportCoversTheNewestClosedPeriodsOrTheOpenOne) {
  History history(TestClock);
  // Each period gets an error code of its own, so the codes in a report tell exactly which periods
  // were merged into it.
  auto countPeriod = [&](std::uint32_t code) {
    history.GetCurrent()->GetRequests(kOperationBrowse, kItemUnknown)->AddFailure(1, Common::Error(code, kSite));
  };
  countPeriod(0x99);
  // Before any close every count gives the open period.
  for (long n : {-1L, 0L, 5L}) {
    const Json::Value report = history.GetReport(n);
    EXPECT_EQ(ErrorTexts(FirstRequest(report)), std::vector<std::string>{"0x00000099"}) << n;
    EXPECT_EQ(report["statistics"]["periodStartTime"].asString(), UtcText(kBase));
    // The open end comes from Common::DateTime::NowLocal and not from TestClock, so no exact text
    // can be expected, only the shape.
    EXPECT_TRUE(IsLocalIsoTime(report["statistics"]["periodEndTime"].asString()))
        << report["statistics"]["periodEndTime"].asString();
    EXPECT_NE(report["statistics"]["periodEndTime"].asString(), UtcText(kBase)) << "the open end is the clock's now";
  }
  Close(history);
  // Periods 1..8 each count one failure under their own code.
  for (std::uint32_t period = 1; period <= 8; ++period) {
    countPeriod(period);
    Close(history);
  }
  // Counted after the last close, so this code may appear only in the report for -1.
  countPeriod(0x77);

  struct Case {
    long n;
    std::vector<std::string> codes;
    std::int64_t start;
    std::int64_t end;
  };
  // Nine periods are closed by now: the one with 0x99, starting at kBase, and periods 1 to 8,
  // where period p starts at kBase + p * kPeriod. So 5 covers six periods, 3 to 8, and 100 is cut
  // down to all nine. The codes come sorted by text, which puts 0x99 last although its period is
  // the oldest.
  const Case cases[] = {
      {0, {"0x00000008"}, kBase + 8 * kPeriod, kBase + 9 * kPeriod},
      {5,
       {"0x00000003", "0x00000004", "0x00000005", "0x00000006", "0x00000007", "0x00000008"},
       kBase + 3 * kPeriod,
       kBase + 9 * kPeriod},
      {100,
       {"0x00000001", "0x00000002", "0x00000003", "0x00000004", "0x00000005", "0x00000006", "0x00000007", "0x00000008",
        "0x00000099"},
       kBase,
       kBase + 9 * kPeriod},
      {-1, {"0x00000077"}, kBase + 9 * kPeriod, 0},
  };
  for (const Case& c : cases) {
    const Json::Value report = history.GetReport(c.n);
    EXPECT_EQ(ErrorTexts(FirstRequest(report)), c.codes) << c.n;
    EXPECT_EQ(report["statistics"]["periodStartTime"].asString(), UtcText(c.start)) << c.n;
    // An end of 0 marks the row of the open period, whose end is the current time and cannot be
    // compared.
    if (c.end != 0) {
      EXPECT_EQ(report["statistics"]["periodEndTime"].asString(), UtcText(c.end)) << c.n;
    }
  }
}

TEST_F(StatisticsTest, AtMost145PeriodsAreKeptOldestDroppedFirst) {
  History history(TestClock);
  // One close more than is kept, so exactly one period has to go. The two reports below ask for
  // more periods than exist and thus cover all that remain, from the second period to the 146th.
  for (int i = 0; i < 146; ++i) Close(history);
  EXPECT_EQ(history.GetClosedPeriodCount(), 145u);
  // The first period (from kBase) is gone; the oldest kept starts one later.
  EXPECT_EQ(history.GetReport(1000)["statistics"]["periodStartTime"].asString(), UtcText(kBase + kPeriod));
  EXPECT_EQ(history.GetReport(1000)["statistics"]["periodEndTime"].asString(), UtcText(kBase + 146 * kPeriod));
}

TEST_F(StatisticsTest, TrafficKindsVanishAfterTheFirstCloseAndReturnInMergedReports) {
  History history(TestClock);
  // One reference serves the whole test: after a close it counts into the new open period, unlike
  // the request counters, which stay with the period they were taken from.
  Traffic& traffic = history.GetCurrent()->GetTraffic();
  const std::string bothZero =
      "{\"incoming\":{\"binary\":0,\"other\":0},\"outcoming\":{\"binary\":0,\"other\":0},\"total\":{\"incoming\":0,"
      "\"outcoming\":0}}\n";
  EXPECT_EQ(WriteCompactJson(history.GetReport(-1)["statistics"]["dataTransferred"]), bothZero);
  EXPECT_EQ(WriteCompactJson(Close(history)["statistics"]["dataTransferred"]), bothZero);

  traffic.AddIncoming(kTrafficBinary, 0);  // no entry for nothing
  const Json::Value quiet = Close(history)["statistics"]["dataTransferred"];
  // After the first close the open period starts without any kinds, and Traffic::ToJson leaves out
  // a direction that has none. Only the totals remain.
  EXPECT_EQ(WriteCompactJson(quiet), "{\"total\":{\"incoming\":0,\"outcoming\":0}}\n");

  traffic.AddOutgoing(kTrafficBinary, 5);
  traffic.AddOutgoing(kTrafficBinary, 6);
  EXPECT_EQ(WriteCompactJson(Close(history)["statistics"]["dataTransferred"]),
            "{\"outcoming\":{\"binary\":11},\"total\":{\"incoming\":0,\"outcoming\":11}}\n");
  // A merged report starts from both kinds at 0.
  EXPECT_EQ(WriteCompactJson(history.GetReport(0)["statistics"]["dataTransferred"]),
            "{\"incoming\":{\"binary\":0,\"other\":0},\"outcoming\":{\"binary\":11,\"other\":0},\"total\":{"
            "\"incoming\":0,\"outcoming\":11}}\n");
}

TEST_F(StatisticsTest, BackupSessionsCountFromStartToEndAcrossPeriods) {
  History history(TestClock);
  Snapshot* current = history.GetCurrent();
  current->GetBackupSessions(kBackupIncremental)->Start("s1");
  current->GetBackupSessions(kBackupFull)->Start("s2");
  current->GetBackupSessions(kBackupFull)->Start("s3");
  // An unknown id still yields an object that can be called, so callers need no check before they
  // end a session.
  current->FindBackupSessions("never")->Fail("never");  // counts nothing
  now += 1000;
  current->FindBackupSessions("s3")->Complete("s3");
  const Json::Value first = Close(history)["statistics"]["backupSessions"];
  ASSERT_EQ(first.size(), 2u);
  // FULL comes first although the incremental session was started first: the entries are ordered
  // by type.
  EXPECT_EQ(first[0]["backupSession"]["backupType"].asString(), "FULL");
  EXPECT_EQ(first[0]["backupSession"]["successDuration"]["duration"]["max"]["millisecs"].asUInt(), 1000u);
  EXPECT_TRUE(first[0]["backupSession"]["Errors"].isNull());
  EXPECT_EQ(first[1]["backupSession"]["backupType"].asString(), "INCREMENTAL");
  // s1 is still running, so its type is listed but has no duration yet.
  EXPECT_TRUE(first[1]["backupSession"]["successDuration"]["duration"].isNull());

  // s1 and s2 started in the closed period and end in this one: they are found
  // and counted here with their whole duration.
  now += 5000;
  EXPECT_TRUE(current->FindBackupSessions("s1")->HasSession("s1"));
  current->FindBackupSessions("s1")->Complete("s1");
  current->FindBackupSessions("s2")->Fail("s2");
  current->FindBackupSessions("s2")->Fail("s2");  // once only
  const Json::Value second = Close(history)["statistics"]["backupSessions"];
  ASSERT_EQ(second.size(), 2u);
  const Json::Value& full = second[0]["backupSession"];
  EXPECT_EQ(full["failedDuration"]["duration"]["elementsCount"].asUInt(), 1u);
  // s2 started at kBase and failed after 1000 ms, one period and 5000 ms more, which makes 606000
  // ms. The close in between must not restart its duration.
  EXPECT_EQ(full["failedDuration"]["duration"]["max"]["millisecs"].asUInt(), static_cast<unsigned>(kPeriod + 6000));
  // Fail was given no error, and such a failure is counted under the code zero.
  EXPECT_EQ(ErrorTexts(full), std::vector<std::string>{"0x00000000"});
  const Json::Value& incremental = second[1]["backupSession"];
  EXPECT_EQ(incremental["successDuration"]["duration"]["min"]["millisecs"].asUInt(),
            static_cast<unsigned>(kPeriod + 6000));
  EXPECT_EQ(incremental["successDuration"]["duration"]["elementsCount"].asUInt(), 1u);

  // Nothing runs any more: the next period has no backup sessions at all.
  EXPECT_FALSE(Close(history)["statistics"].isMember("backupSessions"));
}

TEST_F(StatisticsTest, FindingAnUnknownSessionShowsBothTypes) {
  History history(TestClock);
  EXPECT_FALSE(history.GetReport(-1)["statistics"].isMember("backupSessions"));
  // The lookup itself changes the report: the open period had no backup sessions before it and
  // lists both types after it, though nothing was ever started.
  EXPECT_FALSE(history.GetCurrent()->FindBackupSessions("x")->HasSession("x"));
  const Json::Value sessions = history.GetReport(-1)["statistics"]["backupSessions"];
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(sessions[1]["backupSession"]["backupType"].asString(), "INCREMENTAL");
}

TEST_F(StatisticsTest, CountersHeldAcrossACloseCountIntoTheClosedPeriod) {
  History history(TestClock);
  // The shared pointer keeps these counters usable after their period is closed, as for a request
  // that began before the close and ends after it.
  const std::shared_ptr<Requests> held = history.GetCurrent()->GetRequests(kOperationBackup, kItemDevice);
  held->AddFailure(1, Common::Error(0x2A00001, kSite));
  Close(history);
  held->AddFailure(2, Common::Error(0x2A00001, kSite));
  // An error with a reason is counted under the whole chain, joined by "+", so it does not add to
  // the entry of the reason's own code.
  held->AddFailure(2, Common::Error(0x2A00034, kSite).AddReason(Common::Error(0x2A00001, kSite)));
  const Json::Value closed = FirstRequest(history.GetReport(0));
  ASSERT_EQ(closed["Errors"].size(), 2u);
  EXPECT_EQ(closed["Errors"][0]["error"]["serCode"].asString(), "0x02a00001");
  // One failure from before the close and one from after it.
  EXPECT_EQ(closed["Errors"][0]["error"]["count"].asUInt64(), 2u);
  EXPECT_EQ(closed["Errors"][1]["error"]["serCode"].asString(), "0x02a00034+0x02a00001");
  EXPECT_EQ(closed["failedDuration"]["duration"]["max"]["millisecs"].asUInt(), 2u);
  // The late counts must not create an entry in the period that is open now.
  EXPECT_FALSE(history.GetReport(-1)["statistics"].isMember("requests"));
}

TEST_F(StatisticsTest, WriteTaskCountersMoveResetAndMerge) {
  History history(TestClock);
  WriteTaskCounters& counters = history.GetCurrent()->GetWriteTaskCounters();
  WriteTaskValues values;
  values.tasksCreated = 2;
  values.currentTasks = 5;
  values.currentDataBytes = 10;
  values.dataBytesAdded = 10;
  counters.Set(values);
  Close(history);
  // A close sets the counts of the period back to 0 but keeps the current values, because the
  // tasks and their data still exist in the next period.
  const WriteTaskValues kept = counters.Get();
  EXPECT_EQ(kept.tasksCreated, 0u);
  EXPECT_EQ(kept.dataBytesAdded, 0u);
  EXPECT_EQ(kept.currentTasks, 5u);
  EXPECT_EQ(kept.currentDataBytes, 10u);

  values = kept;
  values.tasksCreated = 1;
  values.currentTasks = 3;
  values.currentDataBytes = 40;
  values.dataBytesAdded = 30;
  counters.Set(values);
  Close(history);
  // Merging adds up the period's counts, 2 + 1 tasks and 10 + 30 bytes, but takes the highest of
  // the current values. The 5 tasks come from the older period, not the 3 of the newer one, and
  // the 40 bytes from the newer.
  const Json::Value merged = history.GetReport(1)["statistics"]["memoryUsage"]["writeTasks"];
  EXPECT_EQ(merged["tasksCreatedCount"].asUInt64(), 3u);
  EXPECT_EQ(merged["dataSizeBytes"]["added"].asUInt64(), 40u);
  EXPECT_EQ(merged["current"]["tasksCount"].asUInt64(), 5u);
  EXPECT_EQ(merged["current"]["dataSizeBytes"].asUInt64(), 40u);
}

TEST_F(StatisticsTest, NoCountIsLostWhilePeriodsCloseAndReportsAreRead) {
  History history(TestClock);
  constexpr int kThreads = 4;
  constexpr int kCounts = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&history, t] {
      for (int i = 0; i < kCounts; ++i) {
        // Fetched in each round while the main thread closes periods, so a close can fall between
        // any two of the calls below.
        Snapshot* current = history.GetCurrent();
        current->GetRequests(kOperationBackup, kItemPhotos)->AddSuccess(1, 1);
        current->GetTraffic().AddIncoming(kTrafficOther, 1);
        // Thread and round together make the id unique, so no thread can end a session of another.
        const std::string id = std::to_string(t) + "." + std::to_string(i);
        current->StartBackupSession(kBackupFull, id);
        current->CompleteBackupSession(id);
      }
    });
  }
  for (int i = 0; i < 20; ++i) {
    Close(history);
    // Reads the open period in every third round and merged closed ones otherwise, so both kinds
    // of report run against the counting threads.
    history.GetReport(i % 3 == 0 ? -1 : i);
  }
  // The sums are taken only after all threads have ended; otherwise counts could move between the
  // two reports read below.
  for (std::thread& thread : threads) thread.join();

  // Every count is in one closed period or in the open one.
  std::uint64_t requests = 0;
  std::uint64_t sessions = 0;
  std::uint64_t bytes = 0;
  // Only 20 periods were closed, fewer than the limit, so none was dropped and 1000 covers them
  // all. If the open period has no entries, the missing members read as null and add 0.
  for (long n : {1000L, -1L}) {
    const Json::Value statistics = history.GetReport(n)["statistics"];
    requests += statistics["requests"][0]["request"]["successDuration"]["duration"]["elementsCount"].asUInt64();
    sessions +=
        statistics["backupSessions"][0]["backupSession"]["successDuration"]["duration"]["elementsCount"].asUInt64();
    bytes += statistics["dataTransferred"]["total"]["incoming"].asUInt64();
  }
  // Four threads with 500 rounds each make 2000. A lower sum means a lost count, a higher one a
  // count found in two periods.
  EXPECT_EQ(requests, std::uint64_t{kThreads * kCounts});
  EXPECT_EQ(sessions, std::uint64_t{kThreads * kCounts});
  EXPECT_EQ(bytes, std::uint64_t{kThreads * kCounts});
}

TEST(StatisticsReportRequestTest, TimeIntervalTextsReadLikeStrtol) {
  // The last row gives 5 only where long has 64 bits; with 32 bits strtol would stop at the
  // largest long instead.
  const std::pair<const char*, std::int32_t> cases[] = {
      {"", 0}, {"5", 5}, {" -1", -1}, {"+7", 7}, {"abc", 0}, {"12x", 12}, {"4294967301", 5},
  };
  for (const auto& [text, count] : cases) EXPECT_EQ(ParseTimeInterval(text), count) << text;
}

TEST_F(StatisticsTest, ClosingTracesTheClosedPeriodsReport) {
  History history(TestClock);
  history.GetCurrent()->GetRequests(kOperationBrowse, kItemMessages)->AddSuccess(4, 0);
  ArchiveServer::Testing::TraceRecorder recorder;
  // Moved by hand because ClosePeriodAndTrace closes the period itself, without the fixture's
  // Close.
  now += kPeriod;
  ClosePeriodAndTrace(history);
  EXPECT_EQ(history.GetClosedPeriodCount(), 1u);
  const auto lines = recorder.Lines(0x2A0);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, 2);
  // The two texts agree because this is the first period, which lists both traffic kinds at 0 as a
  // merged report does. For a later period without traffic the traced report would leave the kinds
  // out.
  EXPECT_EQ(lines[0].text, "S+0: " + WriteCompactJson(history.GetReport(0)));
  EXPECT_NE(lines[0].text.find("\"itemType\":\"MESSGES\""), std::string::npos);
}

TEST(MemorySizeTest, AddsBothUnits) {
  MemorySize size;
  size.AddBytes(10);
  // AddBytes counts its 10 in both fields, while Add takes each field by itself: 10 + 32 and 10 +
  // 5.
  size.Add(MemorySize{32, 5});
  EXPECT_EQ(size.allocated, 42u);
  EXPECT_EQ(size.data, 15u);
}

}  // namespace
}  // namespace Http::Statistics
