// The bound of the pins a process holds at once (remote_archive_stream_pin).
// Each pin holds a descriptor of its own until its bytes have been sent, so
// that many slow clients could otherwise take as many descriptors as they have
// pieces in flight. Beyond the bound a pin gives none, and the caller reads
// the bytes instead. Thread-safe.
#pragma once

namespace Kelvet {

inline constexpr unsigned kDefaultPinLimit = 1024;

// Sets the bound (0: no pins); gives the previous one.
unsigned SetPinLimit(unsigned limit);

}  // namespace Kelvet
