// Running statistics of the REST work, kept in ten-minute periods: request
// durations and failures per operation and item type, backup session
// durations, traffic bytes per kind, and write-task counters.
//
// A History owns the current period (a Snapshot that lives as long as the
// History) and the closed periods, oldest first, at most kMaxClosedPeriods.
// ClosePeriod (called by the session manager's housekeeping) moves the counts
// of the current period into a new closed Snapshot; GetReport merges the
// newest closed periods into one report (statistics_report.cpp).
//
// Feeding the counters: take the current Snapshot from the History (login
// sessions keep the pointer), then
//   GetRequests(operation, GetItemType(path))->AddSuccess/AddFailure(...)
//   StartBackupSession(type, id), CompleteBackupSession(id) or
//   FailBackupSession(id)
//   GetTraffic().AddIncoming/AddOutgoing(IsJsonPath(path) ? kTrafficOther
//                                                         : kTrafficBinary, n)
// Counter objects stay guarded by the lock of the Snapshot that made them
// (shared with them), so a handler that still holds one after its period was
// closed keeps counting into the closed period safely. Backup sessions still
// running when a period closes carry their start times into the next period,
// where their end is counted.
//
// Thread safety: every operation takes the lock that guards its object
// (recursive). Lock order: History, then the current period's Snapshot (which
// guards the counters it made, also after they moved to a closed period), then
// a closed period's Snapshot, then the private Snapshot of a merged report.
#pragma once

#include <cfloat>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>

#include "common/date_time.h"
#include "common/error.h"
#include "common/mutex.h"
#include "common/non_copyable.h"
#include "platform/thread_safety.h"

namespace Json {
class Value;
}

namespace Http::Statistics {

enum OperationType : int { kOperationBackup = 0, kOperationBrowse = 1, kOperationRestore = 2 };
enum ItemType : int {
  kItemUnknown = 0,
  kItemPhotos = 1,
  kItemContacts = 2,
  kItemMessages = 3,
  kItemCalendars = 4,
  kItemDevice = 5,
};
enum BackupType : int { kBackupFull = 0, kBackupIncremental = 1 };
enum TrafficKind : int { kTrafficBinary = 0, kTrafficOther = 1 };

// The report names ("BACKUP", "PHOTOS", "FULL", "binary", ...); the empty
// text for a number outside the enumeration.
const char* GetOperationTypeName(int type);
const char* GetItemTypeName(int type);
const char* GetBackupTypeName(int type);
const char* GetTrafficKindName(int kind);

// The item type a request path is about (first match of "device",
// "contacts", "photos", "messages", "calendars"; else kItemUnknown).
ItemType GetItemType(const std::string& path);
// False for binary stream paths (containing "/body/"), true otherwise.
bool IsJsonPath(const std::string& path);

// Milliseconds since 1970 (GetSystemTimeMs); tests pass their own clock.
using Clock = std::int64_t (*)();

// Durations in milliseconds.
struct DurationStats {
  double average = 0;
  double min = DBL_MAX;
  double max = 0;
  double total = 0;
  std::uint64_t count = 0;

  void Add(double duration);
  // Adds these durations into `target` (counts and totals summed, the
  // average recomputed, the extremes kept).
  void MergeInto(DurationStats& target) const;
};

// Bytes counted for one item or a whole report: what a block takes in memory
// and how many of those bytes are data.
struct MemorySize {
  std::uint64_t allocated = 0;
  std::uint64_t data = 0;

  void Add(const MemorySize& other) {
    allocated += other.allocated;
    data += other.data;
  }
  void AddBytes(std::uint64_t bytes) {
    allocated += bytes;
    data += bytes;
  }
};

// Durations of successes and failures of one kind of request, and failures
// counted per code-chain text (FormatErrorCodes).
class Requests : public Common::NonCopyable {
 public:
  explicit Requests(std::shared_ptr<Common::Mutex> mutex);
  virtual ~Requests();

  void AddSuccess(double duration, std::uint64_t dataBytes) EXCLUDES(*mutex_);
  void AddFailure(double duration, const Common::Error& error) EXCLUDES(*mutex_);
  // Adds these counts into `target`.
  void MergeInto(Requests& target) const EXCLUDES(*mutex_);

  DurationStats GetSuccesses() const EXCLUDES(*mutex_);
  DurationStats GetFailures() const EXCLUDES(*mutex_);
  std::map<std::string, std::uint64_t> GetErrorCounts() const EXCLUDES(*mutex_);
  std::uint64_t GetDataBytes() const EXCLUDES(*mutex_);

  // {"Errors": [...] | null, "failedDuration": ..., "successDuration": ...}.
  Json::Value ToJson() const EXCLUDES(*mutex_);

 protected:
  void AddSuccessLocked(double duration, std::uint64_t dataBytes) REQUIRES(*mutex_);
  void AddFailureLocked(double duration, const std::string& codes) REQUIRES(*mutex_);
  void MergeLocked(Requests& target) const REQUIRES(*mutex_, *target.mutex_);

  const std::shared_ptr<Common::Mutex> mutex_;

 private:
  std::map<std::string, std::uint64_t> errors_ GUARDED_BY(*mutex_);
  DurationStats successes_ GUARDED_BY(*mutex_);
  DurationStats failures_ GUARDED_BY(*mutex_);
  std::uint64_t dataBytes_ GUARDED_BY(*mutex_) = 0;
};

// Requests of one backup type whose durations run from Start to Complete or
// Fail of a backup session id.
class BackupSessions : public Requests {
 public:
  BackupSessions(std::shared_ptr<Common::Mutex> mutex, Clock clock);

  // Records now as the start of `id` (replacing an earlier start).
  void Start(const std::string& id) EXCLUDES(*mutex_);
  // A success (or a failure under the empty error's text) lasting from the
  // start of `id` until now; nothing when `id` was not started.
  void Complete(const std::string& id) EXCLUDES(*mutex_);
  void Fail(const std::string& id) EXCLUDES(*mutex_);
  bool HasSession(const std::string& id) const EXCLUDES(*mutex_);

  // Adds these counts and start times into `target`.
  void MergeInto(BackupSessions& target) const EXCLUDES(*mutex_);
  // Moves the start times of the running sessions into `target` (true when
  // there were any).
  bool MoveRunningTo(BackupSessions& target) EXCLUDES(*mutex_);

 private:
  const Clock clock_;
  std::map<std::string, std::int64_t> starts_ GUARDED_BY(*mutex_);
};

// Bytes received and sent per traffic kind.
class Traffic : public Common::NonCopyable {
 public:
  // Both kinds start at 0 bytes in both directions.
  explicit Traffic(std::shared_ptr<Common::Mutex> mutex);
  virtual ~Traffic();

  // Nothing for 0 bytes.
  void AddIncoming(int kind, std::uint64_t bytes) EXCLUDES(*mutex_);
  void AddOutgoing(int kind, std::uint64_t bytes) EXCLUDES(*mutex_);
  void MergeInto(Traffic& target) const EXCLUDES(*mutex_);
  // `target` gets copies of both maps; this object's maps are emptied.
  void MoveTo(Traffic& target) EXCLUDES(*mutex_);

  std::map<int, std::uint64_t> GetIncoming() const EXCLUDES(*mutex_);
  std::map<int, std::uint64_t> GetOutgoing() const EXCLUDES(*mutex_);

  // {"incoming": {kind: bytes}, "outcoming": {...}, "total": {...}}.
  Json::Value ToJson() const EXCLUDES(*mutex_);

 private:
  const std::shared_ptr<Common::Mutex> mutex_;
  std::map<int, std::uint64_t> incoming_ GUARDED_BY(*mutex_);
  std::map<int, std::uint64_t> outgoing_ GUARDED_BY(*mutex_);
};

// The write-task counters of a period.
struct WriteTaskValues {
  std::uint64_t tasksCreated = 0;
  std::uint64_t tasksDestroyed = 0;
  std::uint64_t currentAllocatedBytes = 0;
  std::uint64_t currentDataBytes = 0;
  std::uint64_t currentTasks = 0;
  std::uint64_t allocatedBytesAdded = 0;
  std::uint64_t dataBytesAdded = 0;
  std::uint64_t allocatedBytesRemoved = 0;
  std::uint64_t dataBytesRemoved = 0;
};

class WriteTaskCounters : public Common::NonCopyable {
 public:
  explicit WriteTaskCounters(std::shared_ptr<Common::Mutex> mutex);

  WriteTaskValues Get() const EXCLUDES(*mutex_);
  // For whatever counts write tasks (nothing in this system does yet).
  void Set(const WriteTaskValues& values) EXCLUDES(*mutex_);

  void CopyTo(WriteTaskCounters& target) const EXCLUDES(*mutex_);
  // Zeroes all but the three current values.
  void Reset() EXCLUDES(*mutex_);
  // CopyTo, then Reset, under one hold of the lock.
  void MoveTo(WriteTaskCounters& target) EXCLUDES(*mutex_);
  // Sums into `target`; each current value becomes the larger of the two.
  void MergeInto(WriteTaskCounters& target) const EXCLUDES(*mutex_);

  Json::Value ToJson() const EXCLUDES(*mutex_);

 private:
  void ResetLocked() REQUIRES(*mutex_);

  const std::shared_ptr<Common::Mutex> mutex_;
  WriteTaskValues values_ GUARDED_BY(*mutex_);
};

// One period: its times (milliseconds since 1970; end 0 while open) and its
// counters, made on first use.
class Snapshot : public Common::NonCopyable {
 public:
  explicit Snapshot(std::int64_t startTime, Clock clock);
  virtual ~Snapshot();

  std::int64_t GetStartTime() const EXCLUDES(*mutex_);
  std::int64_t GetEndTime() const EXCLUDES(*mutex_);
  void SetStartTime(std::int64_t time) EXCLUDES(*mutex_);
  void SetEndTime(std::int64_t time) EXCLUDES(*mutex_);

  Traffic& GetTraffic() { return traffic_; }
  WriteTaskCounters& GetWriteTaskCounters() { return writeTasks_; }
  std::shared_ptr<Requests> GetRequests(int operationType, int itemType) EXCLUDES(*mutex_);
  std::shared_ptr<BackupSessions> GetBackupSessions(int backupType) EXCLUDES(*mutex_);
  // The full-backup sessions when they hold `id`, else the incremental ones
  // when they do, else the full-backup sessions (both made when absent).
  std::shared_ptr<BackupSessions> FindBackupSessions(const std::string& id) EXCLUDES(*mutex_);
  // Start on GetBackupSessions(backupType), and Complete or Fail on
  // FindBackupSessions(id), each under one hold of this Snapshot's lock, so
  // that a period closing in between cannot part a start from its end.
  void StartBackupSession(int backupType, const std::string& id) EXCLUDES(*mutex_);
  void CompleteBackupSession(const std::string& id) EXCLUDES(*mutex_);
  void FailBackupSession(const std::string& id) EXCLUDES(*mutex_);

  // Adds this period into `target` (a private Snapshot of a report, whose
  // lock comes after every other): the earlier start, the later end, counters
  // summed.
  void Merge(Snapshot& target) const EXCLUDES(*mutex_);
  // Hands this period's counts to `target` (which then shares its counter
  // objects) and leaves this Snapshot empty with times 0; running backup
  // sessions stay here.
  void MoveTo(Snapshot& target) EXCLUDES(*mutex_);

  // The period report: {"statistics": {...}}.
  Json::Value ToJson() const EXCLUDES(*mutex_);

 private:
  using RequestsMap = std::map<int, std::map<int, std::shared_ptr<Requests>>>;
  using BackupSessionsMap = std::map<int, std::shared_ptr<BackupSessions>>;
  // The times and counter objects, copied under the lock. Reports and merges
  // read each counter under its own lock only, never while holding this
  // Snapshot's: the counters of a closed period are guarded by the current
  // period's lock, which closing a period takes before the closed one's.
  struct Contents {
    std::int64_t startTime;
    std::int64_t endTime;
    RequestsMap requests;
    BackupSessionsMap backupSessions;
  };
  Contents GetContents() const EXCLUDES(*mutex_);
  std::shared_ptr<BackupSessions> GetBackupSessionsLocked(int backupType) REQUIRES(*mutex_);
  std::shared_ptr<BackupSessions> FindBackupSessionsLocked(const std::string& id) REQUIRES(*mutex_);

  const std::shared_ptr<Common::Mutex> mutex_;
  const Clock clock_;
  Traffic traffic_;
  WriteTaskCounters writeTasks_;
  std::int64_t startTime_ GUARDED_BY(*mutex_);
  std::int64_t endTime_ GUARDED_BY(*mutex_) = 0;
  RequestsMap requests_ GUARDED_BY(*mutex_);
  BackupSessionsMap backupSessions_ GUARDED_BY(*mutex_);
};

class History : public Common::NonCopyable {
 public:
  static constexpr std::size_t kMaxClosedPeriods = 145;

  // The current period starts now.
  explicit History(Clock clock = &::GetSystemTimeMs);
  virtual ~History();

  // The current period; valid as long as the History.
  Snapshot* GetCurrent() { return &current_; }
  // Closes the current period and returns the report of the closed one.
  Json::Value ClosePeriod() EXCLUDES(mutex_);
  // The report of the newest min(count + 1, kept) closed periods merged, or of
  // the open period when count is negative or no period was closed yet.
  Json::Value GetReport(long count) EXCLUDES(mutex_);
  std::size_t GetClosedPeriodCount() const EXCLUDES(mutex_);

 private:
  mutable Common::Mutex mutex_;
  const Clock clock_;
  Snapshot current_;
  std::deque<std::shared_ptr<Snapshot>> closed_ GUARDED_BY(mutex_);
};

// The count of a report request: the "time_interval" query text read as a
// decimal number like strtol (leading blanks and a sign allowed, digits up to
// the first other character), truncated to 32 bits; 0 for an empty text or
// one without leading digits.
std::int32_t ParseTimeInterval(const std::string& text);

// Closes the current period of `history` and traces the compact text of its
// report as one line at level 2 (information), facility 0x2A0. The session
// manager's housekeeping calls it every ten minutes.
void ClosePeriodAndTrace(History& history);

}  // namespace Http::Statistics
