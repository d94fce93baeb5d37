/*
 * Hands strings from a worker thread to one caller through a single slot, `ready`, guarded by
 * `mutex`. Run fills the slot and sleeps until Next empties it, and both sides wait on the same
 * condition variable, `changed`. An exception from `make` travels the same way in `failure`, while
 * `ending` lets the destructor stop a waiting worker.
 */
#include "bench/phone_journey/read_ahead.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

namespace PhoneJourney {

struct ReadAhead::State {
  State(std::size_t count, std::function<std::string(std::size_t)> make) : count(count), make(std::move(make)) {
    if (count > 1) thread = std::thread([this] { Run(); });
  }

  ~State() {
    if (!thread.joinable()) return;
    {
      std::lock_guard<std::mutex> guard(mutex);
      ending = true;
    }
    changed.notify_all();
    thread.join();
  }

  // The thread: makes each item once the one before was taken.
  void Run() {
    for (std::size_t i = 0; i < count; ++i) {
      std::string item;
      std::exception_ptr error;
      try {
        // Runs without the lock, so the destructor can set `ending` meanwhile; its join still
        // waits for this call to return.
        item = make(i);
      } catch (...) {
        error = std::current_exception();
      }
      std::unique_lock<std::mutex> lock(mutex);
      if (error) {
        failure = error;
      } else {
        ready = std::move(item);
      }
      changed.notify_all();
      if (error) return;
      changed.wait(lock, [this] { return !ready || ending; });
      if (ending) return;
    }
  }

  const std::size_t count;
  const std::function<std::string(std::size_t)> make;
  std::size_t taken = 0;  // the caller's
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<std::string> ready;  // under `mutex`: the item made and not yet taken
  std::exception_ptr failure;        // under `mutex`: what making an item threw
  bool ending = false;               // under `mutex`
  std::thread thread;
};

ReadAhead::ReadAhead(std::size_t count, std::function<std::string(std::size_t)> make)
    : state_(std::make_unique<State>(count, std::move(make))) {}

ReadAhead::~ReadAhead() = default;

std::string ReadAhead::Next() {
  State& state = *state_;
  if (state.taken == state.count) throw std::logic_error("ReadAhead::Next past the last item");
  const std::size_t index = state.taken++;
  if (!state.thread.joinable()) return state.make(index);
  std::unique_lock<std::mutex> lock(state.mutex);
  state.changed.wait(lock, [&] { return state.ready || state.failure; });
  // `failure` is never cleared, so later calls throw it again until `taken` reaches `count`.
  if (state.failure) std::rethrow_exception(state.failure);
  std::string item = std::move(*state.ready);
  // A moved-from optional still holds a value; without the reset the worker would keep waiting and
  // the next call would return the emptied string.
  state.ready.reset();
  state.changed.notify_all();
  return item;
}

}  // namespace PhoneJourney
