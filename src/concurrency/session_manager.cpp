/*
 * Keeps the sessions in a table under one lock, with a second table of weak references to their
 * proxies. Lookup answers Open and Get from a live proxy, a stored session or a new one. A proxy's
 * destructor reports to ReportRelease, which erases a session that Expire has marked, or else
 * appends it to the idle list that the expiry thread empties from the front. Entries, idle items
 * and proxies refer to one another by iterator or pointer, so a removal must also clear the links
 * to what it removes.
 */
#include "concurrency/session_manager.h"

#include <atomic>
#include <charconv>
#include <limits>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "common/date_time.h"
#include "common/event.h"
#include "common/mutex.h"
#include "common/secret_mask.h"
#include "common/trace.h"
#include "concurrency/simple_session.h"

namespace Core::SessionsImpl {
namespace {

struct GuidLess {
  bool operator()(const Common::Guid& a, const Common::Guid& b) const {
    return std::make_tuple(a.Data1(), a.Data2(), a.Data3(), a.bytes[8], a.bytes[9], a.bytes[10], a.bytes[11],
                           a.bytes[12], a.bytes[13], a.bytes[14], a.bytes[15]) <
           std::make_tuple(b.Data1(), b.Data2(), b.Data3(), b.bytes[8], b.bytes[9], b.bytes[10], b.bytes[11],
                           b.bytes[12], b.bytes[13], b.bytes[14], b.bytes[15]);
  }
};

// Waits are capped at one less than this, so a computed time-out is never taken for an endless
// wait.
constexpr std::uint32_t kWaitForever = Common::Event::kInfinite;

// "0x" and the tag in hexadecimal, as printf's "0x%llx".
void AppendTag(std::string& line, std::uint64_t tag) {
  // The prefix and at most 16 hexadecimal digits fit, so to_chars cannot run out of room.
  char text[24] = {'0', 'x'};
  line.append(text, std::to_chars(text + 2, text + sizeof text, tag, 16).ptr);
}

void AppendNumber(std::string& line, std::uint64_t number) {
  char text[24];
  line.append(text, std::to_chars(text, text + sizeof text, number).ptr);
}

// Session ids are credentials: traces show them masked.
std::string MaskedId(const Common::Guid& id) { return Common::MaskSecret(Common::GuidToString(id)); }

// Traces an information line, "SessionManagement: " and what `write(line)`
// appends, made only when a logic takes the line. Every text of the lines
// is ASCII, so they go out as 8-bit lines.
template <typename Write>
void TraceSessions(Write&& write) {
  // Proxy destructors trace through here, and an exception leaving a destructor would end the
  // process.
  try {
    std::string line;
    Common::TraceMade(Common::kTraceInformation, 0, 0, [&] {
      line.reserve(160);
      line = "SessionManagement: ";
      write(line);
      return line.c_str();
    });
  } catch (...) {
    // Tracing must not change what the manager does.
  }
}

}  // namespace

struct SessionEntry;
using SessionTable = std::map<Common::Guid, SessionEntry, GuidLess>;
using ProxyTable = std::map<Common::Guid, std::weak_ptr<SessionManager::ProxySession>, GuidLess>;

struct IdleItem {
  std::int64_t deadline;
  SessionTable::iterator entry;
};

// The manager's record of one session. Its address must not change, because proxies keep a pointer
// to it and idle items an iterator; a std::map node stays in place.
struct SessionEntry {
  std::string maskedId;  // the id as traces show it, made once
  std::uint64_t index = 0;
  std::uint64_t proxyCounter = 0;
  std::uint64_t creationTag = 0;
  std::shared_ptr<ManagedSession> session;
  std::optional<std::list<IdleItem>::iterator> idleItem;
  // Must be reset whenever its element is erased, or ReportRelease would erase through a dead
  // iterator.
  std::optional<ProxyTable::iterator> proxy;
  // Proxies that have not yet reported their release, starting with the one made along with the
  // entry. If Lookup replaces a dying proxy before its report, the count is 2, and the session
  // turns idle only after both reports.
  std::int32_t liveProxies = 1;
  // Not cleared once set, so a later Open or Get does not save the session from removal at the
  // last release.
  bool deletePending = false;
};

// Shared by the manager, its expiry thread and the proxies. idleSeconds and clock are set before
// the thread starts and only read afterwards, so they need no lock.
struct SessionManager::State {
  std::uint32_t idleSeconds;
  Clock clock;
  Common::Mutex mutex;
  bool shuttingDown GUARDED_BY(mutex) = false;
  std::uint64_t sessionCounter GUARDED_BY(mutex) = 0;
  ProxyTable proxies GUARDED_BY(mutex);
  SessionTable sessions GUARDED_BY(mutex);
  // Earliest deadline first: releases read the clock under the lock and add a constant, so
  // appending keeps the order while the clock does not run backwards.
  std::list<IdleItem> idle GUARDED_BY(mutex);
  std::int64_t lastWake GUARDED_BY(mutex) = std::numeric_limits<std::int64_t>::min();
  Common::Event wakeUp{false, false};
  std::atomic<bool> stopping{false};

  std::shared_ptr<ProxySession> MakeProxy(const std::shared_ptr<State>& self, SessionTable::iterator entry)
      REQUIRES(mutex);
  void ReportRelease(SessionEntry& entry) EXCLUDES(mutex);
  void DropIdleItem(SessionEntry& entry) REQUIRES(mutex) {
    if (!entry.idleItem) return;
    idle.erase(*entry.idleItem);
    entry.idleItem.reset();
  }
  std::shared_ptr<Sessions::Session> Lookup(const std::shared_ptr<State>& self, const Common::ErrorLocation& tag,
                                            const Common::Guid& id, bool open) EXCLUDES(mutex);
};

class SessionManager::ProxySession : public Sessions::Session {
 public:
  // Copies what the traces need, so that they can be read without the lock and after the entry is
  // gone.
  ProxySession(const SessionEntry& entry, std::shared_ptr<State> state, SessionEntry* link)
      : index_(entry.index),
        number_(entry.proxyCounter),
        creationTag_(entry.creationTag),
        maskedId_(entry.maskedId),
        session_(entry.session),
        state_(std::move(state)),
        entry_(link) {}

  ~ProxySession() override {
    TraceSessions([this](std::string& line) {
      line.append("release-proxy: id=").append(maskedId_).append(", idx=");
      AppendNumber(line, index_);
      line.push_back('-');
      AppendNumber(line, number_);
      line.append(", alloc=");
      AppendTag(line, creationTag_);
    });
    // The exchange lets either this report or Detach take effect, not both; a detached proxy
    // leaves entry_ alone.
    if (attached_.exchange(0) == 1) state_->ReportRelease(*entry_);
    // The session reference goes with the members, outside the manager lock.
  }

  Common::Guid GetId() override { return session_->GetId(); }
  std::shared_ptr<Sessions::SessionObject> GetObject(const std::string& name) override {
    return session_->GetObject(name);
  }
  Common::Error PutObject(const std::string& name, std::unique_ptr<Sessions::SessionObject> object) override {
    return session_->PutObject(name, std::move(object));
  }
  Common::Error DeleteObject(const std::string& name) override { return session_->DeleteObject(name); }
  void OnReleased() override {}

  // From now on the proxy's release does not reach the manager.
  void Detach() { attached_.exchange(0); }
  std::uint64_t GetIndex() const { return index_; }
  std::uint64_t GetNumber() const { return number_; }
  std::uint64_t GetCreationTag() const { return creationTag_; }
  const std::string& GetMaskedId() const { return maskedId_; }

 private:
  const std::uint64_t index_;
  const std::uint64_t number_;
  const std::uint64_t creationTag_;
  const std::string maskedId_;
  const std::shared_ptr<ManagedSession> session_;
  const std::shared_ptr<State> state_;
  // Points into the session table. Outside shut-down an entry is erased only at a live count of 0,
  // so it outlasts this proxy's report; during shut-down ReportRelease returns before using it.
  SessionEntry* const entry_;
  std::atomic<std::uint64_t> attached_{1};
};

std::shared_ptr<SessionManager::ProxySession> SessionManager::State::MakeProxy(const std::shared_ptr<State>& self,
                                                                               SessionTable::iterator entry) {
  SessionEntry& record = entry->second;
  // Raised before the proxy copies it, so a session's first proxy is number 1.
  ++record.proxyCounter;
  auto proxy = std::make_shared<ProxySession>(record, self, &record);
  auto [position, inserted] = proxies.insert_or_assign(entry->first, proxy);
  (void)inserted;
  record.proxy = position;
  return proxy;
}

void SessionManager::State::ReportRelease(SessionEntry& entry) {
  Common::MutexLock lock(mutex);
  // During shut-down the tables are being emptied: the entry may be gone.
  if (shuttingDown) return;
  if (--entry.liveProxies != 0) return;
  entry.session->OnReleased();
  if (entry.proxy) {
    proxies.erase(*entry.proxy);
    entry.proxy.reset();
  }
  if (entry.deletePending) {
    // The reporting proxy still holds the session, so this frees only the record; the session can
    // go no earlier than the proxy's members, after the lock is released. The record must not be
    // used from here on.
    sessions.erase(sessions.find(entry.session->GetId()));
    return;
  }
  auto self = sessions.find(entry.session->GetId());
  // The expiry thread sleeps until the first deadline of the list, or for one
  // idle period when it is empty: a deadline set meanwhile comes after either.
  // A release wakes it only at the first release of a tick of the clock
  // (which counts seconds), so that a clock moved by hand is seen at once;
  // waking it at every release would cost each request a thread switch.
  const std::int64_t now = clock();
  // With releases at seconds 1000, 1000 and 1001, the first and the third wake the thread.
  const bool wake = now != lastWake;
  idle.push_back(IdleItem{now + idleSeconds, self});
  entry.idleItem = std::prev(idle.end());
  if (wake) {
    lastWake = now;
    wakeUp.Set();
  }
}

// Tries a live proxy, then a stored session that gets a new proxy, then, for Open only, a new
// session. One hold of the lock covers all three steps, so two callers opening the same id cannot
// create two sessions.
std::shared_ptr<Sessions::Session> SessionManager::State::Lookup(const std::shared_ptr<State>& self,
                                                                 const Common::ErrorLocation& tag,
                                                                 const Common::Guid& id, bool open) {
  std::shared_ptr<ProxySession> result;
  const char* word = "as-none";
  {
    Common::MutexLock lock(mutex);
    if (!shuttingDown) {
      auto proxy = proxies.find(id);
      if (proxy != proxies.end()) {
        // Empty when the last handle has gone but the proxy's destructor has not reported yet.
        result = proxy->second.lock();
        if (result) {
          word = "from-active";
        } else {
          // A proxy that is dying: forget it; its release still counts.
          auto entry = sessions.find(id);
          if (entry != sessions.end()) entry->second.proxy.reset();
          proxies.erase(proxy);
        }
      }
      if (!result) {
        auto entry = sessions.find(id);
        if (entry != sessions.end()) {
          // Counting the new proxy and leaving the idle list happen under the same lock, so the
          // expiry thread cannot remove the session in between.
          ++entry->second.liveProxies;
          DropIdleItem(entry->second);
          result = MakeProxy(self, entry);
          word = "from-raw";
        } else if (open) {
          const std::uint64_t index = ++sessionCounter;
          // The deleter runs in whichever thread drops the last reference. It closes the session
          // itself, which does nothing where the manager's destructor has already done so.
          auto session = std::shared_ptr<ManagedSession>(new SimpleSession(tag.id, id), [](ManagedSession* doomed) {
            TraceSessions([doomed](std::string& line) {
              line.append("shutdown-and-delete: id=").append(MaskedId(doomed->GetId())).append(", alloc=");
              AppendTag(line, doomed->GetTag());
            });
            doomed->Close();
            delete doomed;
          });
          SessionEntry record;
          record.maskedId = MaskedId(id);
          record.index = index;
          record.creationTag = tag.id;
          record.session = std::move(session);
          auto inserted = sessions.emplace(id, std::move(record)).first;
          result = MakeProxy(self, inserted);
          word = "as-new";
        }
      }
    }
  }
  TraceSessions([&](std::string& line) {
    line.append(open ? "open-" : "get-").append(word).append(": tag=");
    AppendTag(line, tag.id);
    line.append(", id=").append(result ? result->GetMaskedId() : MaskedId(id)).append(", idx=");
    AppendNumber(line, result ? result->GetIndex() : 0);
    line.push_back('-');
    AppendNumber(line, result ? result->GetNumber() : 0);
    line.append(", alloc=");
    AppendTag(line, result ? result->GetCreationTag() : 0);
  });
  return result;
}

SessionManager::SessionManager(int idleSeconds, Clock clock) : state_(std::make_shared<State>()) {
  // A negative time becomes 0. The upper bound keeps the time in milliseconds, 2147483000, below
  // 2^31.
  state_->idleSeconds = static_cast<std::uint32_t>(std::clamp(idleSeconds, 0, 2147483));
  state_->clock =
      clock ? std::move(clock) : [] { return static_cast<std::int64_t>(Common::GetMonotonicTimeMs() / 1000); };
  // Started last, since the thread reads the idle time and the clock. It gets a plain pointer,
  // which holds because the destructor waits for the thread before state_ goes.
  thread_ = std::make_unique<Common::Thread>(&SessionManager::ExpiryThreadMain, state_.get());
}

SessionManager::~SessionManager() {
  {
    Common::MutexLock lock(state_->mutex);
    state_->shuttingDown = true;
  }
  state_->stopping.store(true);
  state_->wakeUp.Set();
  // Nobody but this thread changes the tables once the expiry thread is gone.
  thread_->Wait();
  thread_.reset();
  for (auto& [id, entry] : state_->sessions) {
    // This may turn out to be the last handle if the caller lets go meanwhile; once detached, its
    // destruction makes no report.
    std::shared_ptr<ProxySession> proxy;
    if (entry.proxy) proxy = (*entry.proxy)->second.lock();
    if (proxy) proxy->Detach();
    entry.session->Close();
  }
  // The tables are emptied here rather than with the state, because a held proxy keeps the state
  // alive and would keep every session with it.
  ProxyTable proxies;
  SessionTable sessions;
  std::list<IdleItem> idle;
  {
    Common::MutexLock lock(state_->mutex);
    proxies.swap(state_->proxies);
    idle.swap(state_->idle);
    sessions.swap(state_->sessions);
  }
  // Sessions without handles are destroyed here, outside the lock.
}

std::int32_t SessionManager::ExpiryThreadMain(void* data) {
  State& state = *static_cast<State*>(data);
  // With no idle session, a session released meanwhile is due one idle period
  // after its release at the earliest.
  const auto emptyWait = static_cast<std::uint32_t>(
      std::min<std::int64_t>(std::max<std::int64_t>(state.idleSeconds, 1) * 1000, kWaitForever - 1));
  // An idle time of 0 gives 1000 ms here; a wait of 0 would make the loop spin.
  std::uint32_t wait = emptyWait;
  for (;;) {
    state.wakeUp.Wait(wait);
    if (state.stopping.load()) return 0;
    const std::int64_t now = state.clock();
    std::vector<std::shared_ptr<ManagedSession>> expired;
    {
      Common::MutexLock lock(state.mutex);
      if (state.shuttingDown) return 0;
      wait = emptyWait;
      while (!state.idle.empty()) {
        IdleItem& item = state.idle.front();
        // A deadline of 1010 gives a wait of 1000 ms at second 1009 and is due at 1010. Later
        // items are due no earlier, so the scan can stop at the first one that is not due.
        if (item.deadline > now) {
          const std::int64_t milliseconds = (item.deadline - now) * 1000;
          wait = static_cast<std::uint32_t>(std::min<std::int64_t>(milliseconds, kWaitForever - 1));
          break;
        }
        // The iterator is copied because pop_front destroys the item. The reference in expired
        // keeps the erase below from closing the session under the lock.
        auto entry = item.entry;
        expired.push_back(entry->second.session);
        state.idle.pop_front();
        state.sessions.erase(entry);
      }
    }
    expired.clear();  // destroyed outside the lock
  }
}

std::shared_ptr<Sessions::Session> SessionManager::Open(const Common::ErrorLocation& tag, const Common::Guid& id) {
  return state_->Lookup(state_, tag, id, true);
}

std::shared_ptr<Sessions::Session> SessionManager::Get(const Common::ErrorLocation& tag, const Common::Guid& id) {
  return state_->Lookup(state_, tag, id, false);
}

void SessionManager::Expire(const Common::ErrorLocation& tag, const Common::Guid& id) {
  Common::MutexLock lock(state_->mutex);
  auto trace = [&](const char* word) {
    TraceSessions([&](std::string& line) {
      line.append("expiration: ").append(word).append(": tag=");
      AppendTag(line, tag.id);
      line.append(", id=").append(MaskedId(id));
    });
  };
  if (state_->shuttingDown) return trace("ignored-on-shutdown");
  auto entry = state_->sessions.find(id);
  if (entry == state_->sessions.end()) return trace("skipped-no-session");
  // The count decides, not the proxy table: a dying proxy that has not reported yet still points
  // at this record.
  if (entry->second.liveProxies != 0) {
    trace("scheduled");
    entry->second.deletePending = true;
    return;
  }
  trace("in-place");
  // Left in the list, the item would lead the expiry thread to an erased entry.
  state_->DropIdleItem(entry->second);
  state_->sessions.erase(entry);
}

}  // namespace Core::SessionsImpl
