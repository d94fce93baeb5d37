// Hands work to an event loop's thread and waits for it. The posted closure
// owns a signal whose last copy wakes the caller when it goes, so the caller
// is woken whether the loop runs the closure or drops it unrun (a loop drops
// what is still queued when it is torn down); it is never left waiting.
//
// Never call it on the loop's own thread: it would wait for itself.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "common/event.h"

namespace ArchiveServer {

namespace internal {

struct HandOver {
  Common::Event done{false, false};
  bool ran = false;  // written by the loop thread before `done` is set
};

class HandOverSignal {
 public:
  explicit HandOverSignal(std::shared_ptr<HandOver> handOver) : handOver_(std::move(handOver)) {}
  HandOverSignal(const HandOverSignal&) = delete;
  HandOverSignal& operator=(const HandOverSignal&) = delete;
  ~HandOverSignal() { handOver_->done.Set(); }
  void MarkRan() { handOver_->ran = true; }

 private:
  std::shared_ptr<HandOver> handOver_;
};

}  // namespace internal

// Runs `work` on `loop` (anything with Post(std::function<void()>)) and waits
// until it has run or has been dropped; true when it ran. `work` may refer to
// the caller's locals: the caller returns only after the closure is gone.
template <typename Loop>
bool RunOnLoopAndWait(Loop& loop, const std::function<void()>& work) {
  auto handOver = std::make_shared<internal::HandOver>();
  auto signal = std::make_shared<internal::HandOverSignal>(handOver);
  loop.Post([signal, &work]() {
    work();
    signal->MarkRan();
  });
  signal.reset();
  handOver->done.Wait();
  return handOver->ran;
}

}  // namespace ArchiveServer
