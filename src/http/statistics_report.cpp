// The period report of the statistics: the JSON document that the "/stat"
// route answers and the housekeeping traces when it closes a period.
#include <json/value.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>

#include "common/date_time.h"
#include "common/trace.h"
#include "http/json_text.h"
#include "http/request_utils.h"
#include "http/statistics.h"
#include "http/trace.h"

namespace Http::Statistics {
namespace {

// Whole milliseconds, truncated toward zero, as an unsigned 32-bit number.
Json::Value Millisecs(double value) {
  Json::Value result(Json::objectValue);
  // The double passes through a signed 64-bit integer because converting it straight to 32 bits is
  // undefined in C++ when it does not fit. This way it wraps modulo 2^32: 12.9 becomes 12 and
  // 4294967301.0 becomes 5.
  result["millisecs"] = static_cast<Json::UInt>(static_cast<std::uint32_t>(static_cast<std::int64_t>(value)));
  return result;
}

Json::Value DurationsToJson(const DurationStats& stats) {
  Json::Value result(Json::objectValue);
  // With nothing measured the key stays and holds null, so a reader can tell "no elements" from a
  // duration of 0 ms.
  if (stats.count == 0) {
    result["duration"] = Json::Value();
    return result;
  }
  Json::Value& duration = result["duration"];
  duration["average"] = Millisecs(stats.average);
  duration["elementsCount"] = static_cast<Json::UInt>(static_cast<std::uint32_t>(stats.count));
  duration["max"] = Millisecs(stats.max);
  duration["min"] = Millisecs(stats.min);
  return result;
}

// {kind name: bytes}, and the sum of the bytes.
Json::Value BytesByKind(const std::map<int, std::uint64_t>& counts, std::uint64_t& total) {
  Json::Value result(Json::objectValue);
  for (const auto& [kind, bytes] : counts) {
    result[GetTrafficKindName(kind)] = static_cast<Json::UInt64>(bytes);
    // The sum is added to whatever total holds already, so the caller has to pass it in as zero.
    total += bytes;
  }
  return result;
}

Json::Value AddedRemoved(std::uint64_t added, std::uint64_t removed) {
  Json::Value result(Json::objectValue);
  result["added"] = static_cast<Json::UInt64>(added);
  result["removed"] = static_cast<Json::UInt64>(removed);
  return result;
}

// A closed period's time as the UTC value of its whole second; the end of the
// open period (0) as the current local time.
std::string FormatPeriodTime(std::int64_t milliseconds, bool isEnd) {
  // Only an end treats 0 as a mark; a start of 0 would be written as the epoch itself. The
  // division below drops the milliseconds: 1600000000999 gives the second 1600000000.
  if (isEnd && milliseconds == 0) return FormatIsoTime(Common::DateTime::NowLocal());
  return FormatIsoTimeFromSeconds(static_cast<std::time_t>(milliseconds / 1000));
}

}  // namespace

Json::Value Requests::ToJson() const {
  // Held until the return, because DurationsToJson reads both duration sets by reference and they
  // have to match the error counts written beside them.
  Common::MutexLock lock(*mutex_);
  Json::Value result(Json::objectValue);
  // Naming the member creates it as null, and only append turns it into an array. A report without
  // failures therefore has "Errors":null and not an empty array.
  Json::Value& errors = result["Errors"];
  for (const auto& [codes, count] : errors_) {
    Json::Value entry(Json::objectValue);
    entry["error"]["count"] = static_cast<Json::UInt64>(count);
    entry["error"]["serCode"] = codes;
    errors.append(entry);
  }
  result["failedDuration"] = DurationsToJson(failures_);
  result["successDuration"] = DurationsToJson(successes_);
  return result;
}

Json::Value Traffic::ToJson() const {
  Common::MutexLock lock(*mutex_);
  Json::Value result(Json::objectValue);
  std::uint64_t totalIn = 0;
  std::uint64_t totalOut = 0;
  // BytesByKind fills the totals as it goes, so both calls have to come before "total" is written.
  // A direction without entries is left out, while its total is still written as 0.
  if (!incoming_.empty()) result["incoming"] = BytesByKind(incoming_, totalIn);
  if (!outgoing_.empty()) result["outcoming"] = BytesByKind(outgoing_, totalOut);
  result["total"]["incoming"] = static_cast<Json::UInt64>(totalIn);
  result["total"]["outcoming"] = static_cast<Json::UInt64>(totalOut);
  return result;
}

Json::Value WriteTaskCounters::ToJson() const {
  Common::MutexLock lock(*mutex_);
  // A reference into the guarded values, to be used only while the lock is held.
  const WriteTaskValues& v = values_;
  Json::Value result(Json::objectValue);
  result["allocatedSizeBytes"] = AddedRemoved(v.allocatedBytesAdded, v.allocatedBytesRemoved);
  result["current"]["allocatedSizeBytes"] = static_cast<Json::UInt64>(v.currentAllocatedBytes);
  result["current"]["dataSizeBytes"] = static_cast<Json::UInt64>(v.currentDataBytes);
  result["current"]["tasksCount"] = static_cast<Json::UInt64>(v.currentTasks);
  result["dataSizeBytes"] = AddedRemoved(v.dataBytesAdded, v.dataBytesRemoved);
  result["tasksCreatedCount"] = static_cast<Json::UInt64>(v.tasksCreated);
  result["tasksDestroyedCount"] = static_cast<Json::UInt64>(v.tasksDestroyed);
  return result;
}

Json::Value Snapshot::ToJson() const {
  const Contents contents = GetContents();
  Json::Value statistics(Json::objectValue);
  // The array comes into being with its first append, so without sessions the report has no
  // "backupSessions" key. The same holds for "requests" below.
  for (const auto& [backupType, sessions] : contents.backupSessions) {
    Json::Value entry(Json::objectValue);
    // The assignment yields the stored member, so report refers into entry and the type name lands
    // among the counts. It has to be set before append, which stores a copy of entry.
    Json::Value& report = entry["backupSession"] = sessions->ToJson();
    report["backupType"] = GetBackupTypeName(backupType);
    statistics["backupSessions"].append(entry);
  }
  statistics["dataTransferred"] = traffic_.ToJson();
  statistics["memoryUsage"]["writeTasks"] = writeTasks_.ToJson();
  statistics["periodEndTime"] = FormatPeriodTime(contents.endTime, true);
  statistics["periodStartTime"] = FormatPeriodTime(contents.startTime, false);
  for (const auto& [operationType, byItem] : contents.requests) {
    for (const auto& [itemType, requests] : byItem) {
      Json::Value entry(Json::objectValue);
      Json::Value& report = entry["request"] = requests->ToJson();
      report["itemType"] = GetItemTypeName(itemType);
      report["operationType"] = GetOperationTypeName(operationType);
      statistics["requests"].append(entry);
    }
  }
  Json::Value result(Json::objectValue);
  result["statistics"] = std::move(statistics);
  return result;
}

std::int32_t ParseTimeInterval(const std::string& text) {
  // strtol skips leading blanks, stops at the first character that is no digit and gives 0 when it
  // finds no number, so no text is refused. The cast keeps the low 32 bits: where long has 64,
  // 4294967301 gives 5.
  return static_cast<std::int32_t>(std::strtol(text.c_str(), nullptr, 10));
}

void ClosePeriodAndTrace(History& history) {
  const std::string text = WriteCompactJson(history.ClosePeriod());
  // The report is an argument of "%s" and not the format itself, since a percent sign in it would
  // be read as a conversion.
  Trace(Common::kTraceInformation, kServerFacility, 'S', 0, nullptr, "%s", text.c_str());
}

}  // namespace Http::Statistics
