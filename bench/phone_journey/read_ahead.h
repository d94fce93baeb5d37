// Makes the items of a sequence one ahead of their use: while the caller uses
// item i, item i + 1 is made on a thread of its own, so that the next piece of
// a file is read while the one before is sent and answered. A sequence of one
// item is made on the caller's thread, and no thread is started.
// Not thread-safe: one caller.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace PhoneJourney {

class ReadAhead {
 public:
  // make(i) gives item i of `count`; the calls come one at a time, in order,
  // the first of them on the thread right away.
  ReadAhead(std::size_t count, std::function<std::string(std::size_t)> make);
  // Waits for the item under way and makes no more, so `make` may use what
  // outlives this object.
  ~ReadAhead();
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // The next item, once made; throws what `make` threw for it, and
  // std::logic_error past the last item.
  std::string Next();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace PhoneJourney
