/*
 * Passes each trace call on to the registered logics through one composite, which exists only
 * while at least one logic is registered. A call takes the logics' lock shared, loads the
 * composite and lets it hand the record to the logics that the threshold admits; 8-bit texts are
 * first checked with Takes, while wide texts, arguments and errors go straight through. Adding and
 * removing take the lock exclusively, so a logic must do neither from inside a trace call: it
 * would wait for the lock its own thread holds.
 */
#include "common/trace.h"

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <set>

#include "common/safe_assert.h"
#include "platform/thread_safety.h"

namespace Common {
namespace {

// Read without ordering by tracing threads: a record that races with SetTraceLevel may be judged
// by the old level or the new one.
std::atomic<std::int32_t> g_threshold{kTraceInformation};
std::atomic<bool> g_debugOutputDisabled{false};

// The fan-out to every registered logic, in ascending order of their addresses.
class CompositeTraceLogic final : public TraceLogic {
 public:
  bool Add(TraceLogic* logic) { return logics_.insert(logic).second; }
  bool Remove(TraceLogic* logic) { return logics_.erase(logic) != 0; }
  bool Empty() const { return logics_.empty(); }

  void Trace(const char* module, std::int32_t level, std::uint32_t facility, std::uint32_t number,
             const UChar* text) override {
    for (TraceLogic* logic : logics_) {
      if (Passes(logic, level)) logic->Trace(module, level, facility, number, text);
    }
  }
  void TraceWithArguments(const char* module, std::int32_t level, std::uint32_t facility, std::uint32_t number,
                          const UChar* text, const NamedTraceArgument* arguments, std::size_t count) override {
    for (TraceLogic* logic : logics_) {
      if (Passes(logic, level)) logic->TraceWithArguments(module, level, facility, number, text, arguments, count);
    }
  }
  void TraceError(const char* module, std::int32_t level, const Error& error) override {
    for (TraceLogic* logic : logics_) {
      if (Passes(logic, level)) logic->TraceError(module, level, error);
    }
  }
  void TraceBytes(const char* module, std::int32_t level, std::uint32_t facility, std::uint32_t number,
                  const char* text, std::size_t length) override {
    for (TraceLogic* logic : logics_) {
      if (Passes(logic, level)) logic->TraceBytes(module, level, facility, number, text, length);
    }
  }
  bool ReceivesAllLevels() const override { return false; }
  // True as soon as one logic both passes the threshold and takes the record. The answer covers
  // the record as a whole: the forwarding methods check only Passes, so a logic that would decline
  // may still be handed a record another one takes.
  bool Takes(const char* module, std::int32_t level) const override {
    for (TraceLogic* logic : logics_) {
      if (Passes(logic, level) && logic->Takes(module, level)) return true;
    }
    return false;
  }

 private:
  static bool Passes(TraceLogic* logic, std::int32_t level) {
    // With the threshold at 2, level 1 reaches only logics that receive all levels, while level 2
    // reaches every logic.
    return level >= g_threshold.load(std::memory_order_relaxed) || logic->ReceivesAllLevels();
  }
  // Borrowed pointers: a logic must stay alive until it has been removed. Being a set, it keeps a
  // logic added twice only once.
  std::set<TraceLogic*, std::less<>> logics_;
};

// Null while no logic is registered. Replaced and deleted only under the exclusive lock, so a
// pointer loaded under the shared lock stays valid until that lock is released.
std::atomic<CompositeTraceLogic*> g_composite{nullptr};

// Held shared while a trace passes through the logics, exclusively while one
// is added or removed: a logic is never called once its removal has returned,
// and the set is never changed under a tracing thread.
Platform::SharedMutex& LogicsMutex() {
  // Built on first use, so code that traces or registers during static initialisation finds it
  // ready.
  static Platform::SharedMutex mutex;
  return mutex;
}

// Forwards a record that `composite` takes; called under the logics' lock.
void ForwardTaken(CompositeTraceLogic& composite, const char* module, std::int32_t level, std::uint32_t facility,
                  std::uint32_t number, const char* text) {
  // A missing text is forwarded as an empty one, so logics get a readable pointer even for length
  // 0.
  composite.TraceBytes(module, level, facility, number, text ? text : "", text ? std::strlen(text) : 0);
}

void Forward8(const char* module, std::int32_t level, std::uint32_t facility, std::uint32_t number, const char* text) {
  // Held from the check to the end of the forwarding, so the logic that took the record cannot be
  // removed in between.
  Platform::ReaderLock lock(LogicsMutex());
  CompositeTraceLogic* composite = g_composite.load();
  if (!composite || !composite->Takes(module, level)) return;
  ForwardTaken(*composite, module, level, facility, number, text);
}

}  // namespace

void TraceLogic::TraceBytes(const char* module, std::int32_t level, std::uint32_t facility, std::uint32_t number,
                            const char* text, std::size_t length) {
  // Widened on the stack for the usual short line.
  constexpr std::size_t kShort = 512;
  UChar shortText[kShort];
  std::unique_ptr<UChar[]> longText;
  UChar* wide = shortText;
  // The terminator needs a unit too: 511 bytes still fit the stack buffer, 512 go to the heap.
  if (length >= kShort) {
    longText = std::make_unique_for_overwrite<UChar[]>(length + 1);
    wide = longText.get();
  }
  // The step through unsigned char prevents sign extension: byte 0xE9 becomes 0x00E9, where a
  // signed char would give 0xFFE9.
  for (std::size_t i = 0; i < length; ++i) wide[i] = static_cast<UChar>(static_cast<unsigned char>(text[i]));
  wide[length] = 0;
  Trace(module, level, facility, number, wide);
}

TraceArgument::TraceArgument(const char* text) : tag(kText) {
  // A null text leaves the value null under the text tag, which Reset can release all the same.
  if (text) {
    const std::size_t n = std::strlen(text) + 1;
    char* copy = new char[n];
    std::memcpy(copy, text, n);
    value = copy;
  }
}

void TraceArgument::Reset() {
  switch (tag) {
    case 4:
    case kText:
    case 10:
    // The text must come from new char[], as in the constructor; deleting null does nothing.
    case 11: delete[] static_cast<char*>(value); break;
    default:
      if (tag > 11) SafeAssertFailed("0", __FILE__, 206);
      break;
  }
  // Clearing value and tag makes a repeated Reset harmless, and the destructor always calls it
  // once more.
  value = nullptr;
  extra = 0;
  tag = kNone;
}

void AddTraceLogic(TraceLogic* logic) {
  Platform::WriterLock lock(LogicsMutex());
  CompositeTraceLogic* composite = g_composite.load();
  if (!composite) {
    composite = new CompositeTraceLogic;
    g_composite.store(composite);
  }
  composite->Add(logic);
}

void RemoveTraceLogic(TraceLogic* logic) {
  Platform::WriterLock lock(LogicsMutex());
  CompositeTraceLogic* composite = g_composite.load();
  if (!composite) return;
  composite->Remove(logic);
  // The emptied composite goes at once, under the exclusive lock, when no tracing thread can be
  // inside it. The logics themselves are not deleted.
  if (composite->Empty()) {
    g_composite.store(nullptr);
    delete composite;
  }
}

bool IsTraceEnabled(const char* module, std::int32_t level) {
  // The answer holds only for this moment: logics and threshold may change before the caller
  // traces.
  Platform::ReaderLock lock(LogicsMutex());
  const CompositeTraceLogic* composite = g_composite.load();
  return composite && composite->Takes(module, level);
}

void SetTraceLevel(std::int32_t level) { g_threshold.store(level); }
std::int32_t GetTraceLevel() { return g_threshold.load(); }
void DisableDebugOutput(bool disable) { g_debugOutputDisabled.store(disable); }

void Trace(std::int32_t level, std::uint32_t facility, std::uint32_t number, const char* text) {
  Forward8(nullptr, level, facility, number, text);
}

void Trace(const char* module, std::int32_t level, std::uint32_t facility, std::uint32_t number, const char* text) {
  Forward8(module, level, facility, number, text);
}

void Trace(std::int32_t level, std::uint32_t facility, std::uint32_t number, TraceLineMaker& maker) {
  Platform::ReaderLock lock(LogicsMutex());
  CompositeTraceLogic* composite = g_composite.load();
  if (!composite || !composite->Takes(nullptr, level)) return;
  // The text is made while the shared lock is held, so a slow maker delays threads that add or
  // remove logics.
  ForwardTaken(*composite, nullptr, level, facility, number, maker.Make());
}

void Trace(std::int32_t level, std::uint32_t facility, std::uint32_t number, const UChar* text) {
  Trace(nullptr, level, facility, number, text);
}

void Trace(const char* module, std::int32_t level, std::uint32_t facility, std::uint32_t number, const UChar* text) {
  Platform::ReaderLock lock(LogicsMutex());
  // Takes is not asked here, so a logic past the threshold sees every wide record and must do its
  // own selection. A null text is passed on unchanged.
  if (CompositeTraceLogic* composite = g_composite.load()) composite->Trace(module, level, facility, number, text);
}

void TraceWithArguments(std::int32_t level, std::uint32_t facility, std::uint32_t number, const UChar* text,
                        const NamedTraceArgument* arguments, std::size_t count) {
  TraceWithArguments(nullptr, level, facility, number, text, arguments, count);
}

void TraceWithArguments(const char* module, std::int32_t level, std::uint32_t facility, std::uint32_t number,
                        const UChar* text, const NamedTraceArgument* arguments, std::size_t count) {
  Platform::ReaderLock lock(LogicsMutex());
  if (CompositeTraceLogic* composite = g_composite.load()) {
    composite->TraceWithArguments(module, level, facility, number, text, arguments, count);
  }
}

void TraceError(std::int32_t level, const Error& error) { TraceError(nullptr, level, error); }

void TraceError(const char* module, std::int32_t level, const Error& error) {
  Platform::ReaderLock lock(LogicsMutex());
  if (CompositeTraceLogic* composite = g_composite.load()) composite->TraceError(module, level, error);
}

}  // namespace Common
