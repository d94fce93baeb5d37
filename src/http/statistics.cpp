/*
 * Collects request, backup session, traffic and write-task counts for an open period and merges
 * closed periods into reports. A Snapshot makes one mutex and shares it with the counter objects
 * it creates, so methods that already hold it can call the counters' own locking methods; this
 * relies on the mutex being recursive. Counts enter through the current Snapshot. ClosePeriod
 * passes its request and session objects, and the values of its traffic and write-task counters,
 * to a new Snapshot at the back of the closed list. GetReport then sums closed Snapshots into a
 * temporary one and leaves them unchanged.
 */
#include "http/statistics.h"

#include <json/value.h>

#include <algorithm>
#include <iterator>
#include <utility>

#include "http/error_response.h"

namespace Http::Statistics {
namespace {

// N is deduced from the array, so the range check follows the table's length. With three names, 2
// gives the last one, while 3 and -1 give "".
template <std::size_t N>
const char* NameOf(const char* const (&names)[N], int value) {
  return value >= 0 && value < static_cast<int>(N) ? names[value] : "";
}

// Skipping zero matters because operator[] would otherwise create an entry for a kind that never
// carried a byte.
void AddBytes(std::map<int, std::uint64_t>& counts, int kind, std::uint64_t bytes) {
  if (bytes != 0) counts[kind] += bytes;
}

void MergeCounts(const std::map<int, std::uint64_t>& source, std::map<int, std::uint64_t>& target) {
  for (const auto& [kind, bytes] : source) target[kind] += bytes;
}

}  // namespace

// The position in the array is the enumerator's value, here and in the three functions below, so a
// new enumerator needs its name at the matching index.
const char* GetOperationTypeName(int type) {
  static constexpr const char* kNames[] = {"BACKUP", "BROWSE", "RESTORE"};
  return NameOf(kNames, type);
}

const char* GetItemTypeName(int type) {
  static constexpr const char* kNames[] = {"UNKNOWN", "PHOTOS", "CONTCTS", "MESSGES", "CALENDR", "DEVICE"};
  return NameOf(kNames, type);
}

const char* GetBackupTypeName(int type) {
  static constexpr const char* kNames[] = {"FULL", "INCREMENTAL"};
  return NameOf(kNames, type);
}

const char* GetTrafficKindName(int kind) {
  static constexpr const char* kNames[] = {"binary", "other"};
  return NameOf(kNames, kind);
}

// The order of the table decides, not the order within the path: "/contacts/device" gives
// kItemDevice because "device" is tried first. The search is case-sensitive and also matches
// inside longer words.
ItemType GetItemType(const std::string& path) {
  static constexpr std::pair<const char*, ItemType> kWords[] = {
      {"device", kItemDevice},     {"contacts", kItemContacts},   {"photos", kItemPhotos},
      {"messages", kItemMessages}, {"calendars", kItemCalendars},
  };
  for (const auto& [word, type] : kWords) {
    if (path.find(word) != std::string::npos) return type;
  }
  return kItemUnknown;
}

// Both slashes are part of the match, so a path that ends in "/body" still counts as JSON.
bool IsJsonPath(const std::string& path) { return path.find("/body/") == std::string::npos; }

// The count is raised before the division, so the divisor is at least 1. Durations 10 and then 30
// give total 40, average 20, min 10 and max 30. The first duration always replaces the initial min
// of DBL_MAX.
void DurationStats::Add(double duration) {
  ++count;
  total += duration;
  average = total / static_cast<double>(count);
  max = std::max(max, duration);
  min = std::min(min, duration);
}

void DurationStats::MergeInto(DurationStats& target) const {
  target.count += count;
  target.total += total;
  // The average comes from the merged sums, since averaging two averages would ignore their
  // counts: one duration of 10 and three totalling 90 give 100 / 4 = 25. When both sides are empty
  // the division is skipped and the average stays as it was.
  if (target.count != 0) target.average = target.total / static_cast<double>(target.count);
  target.min = std::min(target.min, min);
  target.max = std::max(target.max, max);
}

Requests::Requests(std::shared_ptr<Common::Mutex> mutex) : mutex_(std::move(mutex)) {}

Requests::~Requests() = default;

void Requests::AddSuccess(double duration, std::uint64_t dataBytes) {
  Common::MutexLock lock(*mutex_);
  AddSuccessLocked(duration, dataBytes);
}

void Requests::AddSuccessLocked(double duration, std::uint64_t dataBytes) {
  successes_.Add(duration);
  dataBytes_ += dataBytes;
}

void Requests::AddFailure(double duration, const Common::Error& error) {
  // The text is built before the lock is taken, because it needs only the error and no guarded
  // field.
  const std::string codes = FormatErrorCodes(error);
  Common::MutexLock lock(*mutex_);
  AddFailureLocked(duration, codes);
}

void Requests::AddFailureLocked(double duration, const std::string& codes) {
  failures_.Add(duration);
  ++errors_[codes];
}

void Requests::MergeInto(Requests& target) const {
  Common::MutexLock lock(*mutex_);
  // Source first, then target, as in the other merges and moves here. When both objects share one
  // mutex, the second lock is a nested hold of the same one.
  Common::MutexLock targetLock(*target.mutex_);
  MergeLocked(target);
}

void Requests::MergeLocked(Requests& target) const {
  for (const auto& [codes, count] : errors_) target.errors_[codes] += count;
  successes_.MergeInto(target.successes_);
  failures_.MergeInto(target.failures_);
  target.dataBytes_ += dataBytes_;
}

DurationStats Requests::GetSuccesses() const {
  Common::MutexLock lock(*mutex_);
  return successes_;
}

DurationStats Requests::GetFailures() const {
  Common::MutexLock lock(*mutex_);
  return failures_;
}

std::map<std::string, std::uint64_t> Requests::GetErrorCounts() const {
  Common::MutexLock lock(*mutex_);
  return errors_;
}

std::uint64_t Requests::GetDataBytes() const {
  Common::MutexLock lock(*mutex_);
  return dataBytes_;
}

BackupSessions::BackupSessions(std::shared_ptr<Common::Mutex> mutex, Clock clock)
    : Requests(std::move(mutex)), clock_(clock) {}

void BackupSessions::Start(const std::string& id) {
  // The clock is read before this method waits for the lock, so a wait here counts towards the
  // session's duration.
  const std::int64_t now = clock_();
  Common::MutexLock lock(*mutex_);
  starts_[id] = now;
}

// A session started at 1000 and completed at 4500 adds a success of 3500 ms with no data bytes.
// Erasing the start means a second Complete or Fail for the same id finds nothing and counts
// nothing.
void BackupSessions::Complete(const std::string& id) {
  Common::MutexLock lock(*mutex_);
  const auto it = starts_.find(id);
  if (it == starts_.end()) return;
  AddSuccessLocked(static_cast<double>(clock_() - it->second), 0);
  starts_.erase(it);
}

void BackupSessions::Fail(const std::string& id) {
  // Formatted once, on the first call. Sessions failed here carry no error of their own, so they
  // all count under this one key.
  static const std::string kNoErrorCodes = FormatErrorCodes(Common::Error());
  Common::MutexLock lock(*mutex_);
  const auto it = starts_.find(id);
  if (it == starts_.end()) return;
  AddFailureLocked(static_cast<double>(clock_() - it->second), kNoErrorCodes);
  starts_.erase(it);
}

bool BackupSessions::HasSession(const std::string& id) const {
  Common::MutexLock lock(*mutex_);
  return starts_.count(id) != 0;
}

// Hides the base method rather than overriding it, as that one is not virtual. Calling through a
// Requests pointer or reference would merge the counts but leave out the start times.
void BackupSessions::MergeInto(BackupSessions& target) const {
  Common::MutexLock lock(*mutex_);
  Common::MutexLock targetLock(*target.mutex_);
  MergeLocked(target);
  // For an id running on both sides, the start from this object replaces the target's.
  for (const auto& [id, start] : starts_) target.starts_[id] = start;
}

bool BackupSessions::MoveRunningTo(BackupSessions& target) {
  Common::MutexLock lock(*mutex_);
  // Returning before the target is touched lets the caller drop a target that received nothing.
  if (starts_.empty()) return false;
  Common::MutexLock targetLock(*target.mutex_);
  for (const auto& [id, start] : starts_) target.starts_[id] = start;
  starts_.clear();
  return true;
}

Traffic::Traffic(std::shared_ptr<Common::Mutex> mutex) : mutex_(std::move(mutex)) {
  Common::MutexLock lock(*mutex_);
  // Seeding both kinds makes them present in the maps before any byte is counted.
  incoming_ = outgoing_ = {{kTrafficBinary, 0}, {kTrafficOther, 0}};
}

Traffic::~Traffic() = default;

void Traffic::AddIncoming(int kind, std::uint64_t bytes) {
  Common::MutexLock lock(*mutex_);
  AddBytes(incoming_, kind, bytes);
}

void Traffic::AddOutgoing(int kind, std::uint64_t bytes) {
  Common::MutexLock lock(*mutex_);
  AddBytes(outgoing_, kind, bytes);
}

void Traffic::MergeInto(Traffic& target) const {
  Common::MutexLock lock(*mutex_);
  Common::MutexLock targetLock(*target.mutex_);
  MergeCounts(incoming_, target.incoming_);
  MergeCounts(outgoing_, target.outgoing_);
}

// Replaces the target's counts instead of adding to them, so it suits a target that has counted
// nothing yet; MergeInto is the one that sums.
void Traffic::MoveTo(Traffic& target) {
  Common::MutexLock lock(*mutex_);
  Common::MutexLock targetLock(*target.mutex_);
  target.incoming_ = std::move(incoming_);
  target.outgoing_ = std::move(outgoing_);
  // A moved-from map is valid but its content is unspecified, so only clear() guarantees that the
  // next period starts empty.
  incoming_.clear();
  outgoing_.clear();
}

std::map<int, std::uint64_t> Traffic::GetIncoming() const {
  Common::MutexLock lock(*mutex_);
  return incoming_;
}

std::map<int, std::uint64_t> Traffic::GetOutgoing() const {
  Common::MutexLock lock(*mutex_);
  return outgoing_;
}

WriteTaskCounters::WriteTaskCounters(std::shared_ptr<Common::Mutex> mutex) : mutex_(std::move(mutex)) {}

WriteTaskValues WriteTaskCounters::Get() const {
  Common::MutexLock lock(*mutex_);
  return values_;
}

void WriteTaskCounters::Set(const WriteTaskValues& values) {
  Common::MutexLock lock(*mutex_);
  values_ = values;
}

void WriteTaskCounters::CopyTo(WriteTaskCounters& target) const {
  Common::MutexLock lock(*mutex_);
  Common::MutexLock targetLock(*target.mutex_);
  target.values_ = values_;
}

void WriteTaskCounters::Reset() {
  Common::MutexLock lock(*mutex_);
  ResetLocked();
}

// The current values are levels, not sums over a period, so they are left alone and carry over
// into the next period.
void WriteTaskCounters::ResetLocked() {
  WriteTaskValues& v = values_;
  v.tasksCreated = v.tasksDestroyed = 0;
  v.allocatedBytesAdded = v.dataBytesAdded = v.allocatedBytesRemoved = v.dataBytesRemoved = 0;
}

void WriteTaskCounters::MoveTo(WriteTaskCounters& target) {
  Common::MutexLock lock(*mutex_);
  {
    Common::MutexLock targetLock(*target.mutex_);
    target.values_ = values_;
  }
  ResetLocked();
}

void WriteTaskCounters::MergeInto(WriteTaskCounters& target) const {
  Common::MutexLock lock(*mutex_);
  Common::MutexLock targetLock(*target.mutex_);
  const WriteTaskValues& v = values_;
  WriteTaskValues& t = target.values_;
  t.tasksCreated += v.tasksCreated;
  t.tasksDestroyed += v.tasksDestroyed;
  t.allocatedBytesAdded += v.allocatedBytesAdded;
  t.dataBytesAdded += v.dataBytesAdded;
  t.allocatedBytesRemoved += v.allocatedBytesRemoved;
  t.dataBytesRemoved += v.dataBytesRemoved;
  // Adding levels from successive periods would count the same tasks repeatedly. Periods with
  // currentTasks 3 and 5 merge to 5, whereas tasksCreated 3 and 5 merge to 8.
  t.currentAllocatedBytes = std::max(t.currentAllocatedBytes, v.currentAllocatedBytes);
  t.currentDataBytes = std::max(t.currentDataBytes, v.currentDataBytes);
  t.currentTasks = std::max(t.currentTasks, v.currentTasks);
}

// Members are initialized in declaration order, so mutex_ must stay declared ahead of traffic_ and
// writeTasks_, which receive a copy of the pointer.
Snapshot::Snapshot(std::int64_t startTime, Clock clock)
    : mutex_(std::make_shared<Common::Mutex>()),
      clock_(clock),
      traffic_(mutex_),
      writeTasks_(mutex_),
      startTime_(startTime) {}

Snapshot::~Snapshot() = default;

std::int64_t Snapshot::GetStartTime() const {
  Common::MutexLock lock(*mutex_);
  return startTime_;
}

std::int64_t Snapshot::GetEndTime() const {
  Common::MutexLock lock(*mutex_);
  return endTime_;
}

void Snapshot::SetStartTime(std::int64_t time) {
  Common::MutexLock lock(*mutex_);
  startTime_ = time;
}

void Snapshot::SetEndTime(std::int64_t time) {
  Common::MutexLock lock(*mutex_);
  endTime_ = time;
}

std::shared_ptr<Requests> Snapshot::GetRequests(int operationType, int itemType) {
  Common::MutexLock lock(*mutex_);
  // Indexing creates a null pointer for a new pair of types, which the next line fills. Later
  // calls return the same object until MoveTo empties the map; after that a new one is made.
  std::shared_ptr<Requests>& requests = requests_[operationType][itemType];
  if (!requests) requests = std::make_shared<Requests>(mutex_);
  return requests;
}

std::shared_ptr<BackupSessions> Snapshot::GetBackupSessionsLocked(int backupType) {
  std::shared_ptr<BackupSessions>& sessions = backupSessions_[backupType];
  if (!sessions) sessions = std::make_shared<BackupSessions>(mutex_, clock_);
  return sessions;
}

std::shared_ptr<BackupSessions> Snapshot::GetBackupSessions(int backupType) {
  Common::MutexLock lock(*mutex_);
  return GetBackupSessionsLocked(backupType);
}

std::shared_ptr<BackupSessions> Snapshot::FindBackupSessions(const std::string& id) {
  Common::MutexLock lock(*mutex_);
  return FindBackupSessionsLocked(id);
}

std::shared_ptr<BackupSessions> Snapshot::FindBackupSessionsLocked(const std::string& id) {
  std::shared_ptr<BackupSessions> full = GetBackupSessionsLocked(kBackupFull);
  std::shared_ptr<BackupSessions> incremental = GetBackupSessionsLocked(kBackupIncremental);
  if (full->HasSession(id)) return full;
  if (incremental->HasSession(id)) return incremental;
  // An unknown id still gets a valid object, so callers need no null check; Complete and Fail on
  // it then do nothing.
  return full;
}

void Snapshot::StartBackupSession(int backupType, const std::string& id) {
  Common::MutexLock lock(*mutex_);
  GetBackupSessionsLocked(backupType)->Start(id);
}

void Snapshot::CompleteBackupSession(const std::string& id) {
  Common::MutexLock lock(*mutex_);
  FindBackupSessionsLocked(id)->Complete(id);
}

void Snapshot::FailBackupSession(const std::string& id) {
  Common::MutexLock lock(*mutex_);
  FindBackupSessionsLocked(id)->Fail(id);
}

// Copies the pointers, not the counts. The objects stay alive through the copy, but their numbers
// can still change while the caller reads them.
Snapshot::Contents Snapshot::GetContents() const {
  Common::MutexLock lock(*mutex_);
  return Contents{startTime_, endTime_, requests_, backupSessions_};
}

void Snapshot::Merge(Snapshot& target) const {
  // GetContents releases this Snapshot's lock on return, so the target's lock is not taken under
  // it. Counts added while the merge runs may therefore be included or not.
  const Contents contents = GetContents();
  {
    Common::MutexLock targetLock(*target.mutex_);
    // The target needs a real start time beforehand, since a start of 0 would win over any later
    // time.
    target.startTime_ = std::min(target.startTime_, contents.startTime);
    target.endTime_ = std::max(target.endTime_, contents.endTime);
  }
  for (const auto& [operationType, byItem] : contents.requests) {
    for (const auto& [itemType, requests] : byItem) requests->MergeInto(*target.GetRequests(operationType, itemType));
  }
  for (const auto& [backupType, sessions] : contents.backupSessions) {
    sessions->MergeInto(*target.GetBackupSessions(backupType));
  }
  traffic_.MergeInto(target.traffic_);
  writeTasks_.MergeInto(target.writeTasks_);
}

void Snapshot::MoveTo(Snapshot& target) {
  Common::MutexLock lock(*mutex_);
  traffic_.MoveTo(target.traffic_);
  writeTasks_.MoveTo(target.writeTasks_);
  {
    Common::MutexLock targetLock(*target.mutex_);
    for (const auto& [operationType, byItem] : requests_)
      target.requests_[operationType].insert(byItem.begin(), byItem.end());
    target.backupSessions_.insert(backupSessions_.begin(), backupSessions_.end());
    target.startTime_ = startTime_;
    target.endTime_ = endTime_;
  }
  requests_.clear();
  // Sessions still running end in a later period: their start times stay
  // with this Snapshot so that their end is counted.
  std::map<int, std::shared_ptr<BackupSessions>> moved;
  // The swap empties backupSessions_ while `moved` keeps the objects reachable. The target shares
  // those objects, so taking the running starts out of them removes them from the closed period
  // too.
  moved.swap(backupSessions_);
  for (const auto& [backupType, sessions] : moved) {
    // A session started at 1000 in a period closed at 600000 and completed at 700000 is thus
    // counted once, in the later period, with its full 699000 ms.
    auto running = std::make_shared<BackupSessions>(mutex_, clock_);
    if (sessions->MoveRunningTo(*running)) backupSessions_[backupType] = std::move(running);
  }
  startTime_ = 0;
  endTime_ = 0;
}

History::History(Clock clock) : clock_(clock), current_(clock(), clock) {}

History::~History() = default;

Json::Value History::ClosePeriod() {
  Common::MutexLock lock(mutex_);
  // Dropping the oldest before adding keeps the list at kMaxClosedPeriods or fewer. Counter
  // objects a handler still holds outlive the dropped Snapshot through their shared pointers.
  if (closed_.size() >= kMaxClosedPeriods) closed_.pop_front();
  const std::int64_t now = clock_();
  // The start of 0 is a placeholder that MoveTo overwrites with the current period's start.
  auto closed = std::make_shared<Snapshot>(0, clock_);
  current_.SetEndTime(now);
  current_.MoveTo(*closed);
  // Must follow MoveTo, which sets both times to 0. Using the same `now` for the old end and the
  // new start leaves no gap between periods.
  current_.SetStartTime(now);
  closed_.push_back(closed);
  return closed->ToJson();
}

Json::Value History::GetReport(long count) {
  Common::MutexLock lock(mutex_);
  if (closed_.empty() || count < 0) return current_.ToJson();
  // count + 1 periods, newest first, or all of them.
  const std::size_t periods = std::min(static_cast<std::size_t>(count), closed_.size() - 1) + 1;
  // Starting from the newest period's start lets Merge move it back to the earliest one covered.
  Snapshot merged(closed_.back()->GetStartTime(), clock_);
  std::for_each(closed_.rbegin(), closed_.rbegin() + static_cast<std::ptrdiff_t>(periods),
                [&](const std::shared_ptr<Snapshot>& period) { period->Merge(merged); });
  return merged.ToJson();
}

std::size_t History::GetClosedPeriodCount() const {
  Common::MutexLock lock(mutex_);
  return closed_.size();
}

}  // namespace Http::Statistics
