// Giving the heap's free memory back to the system.
//
// The C library keeps what a busy spell freed for reuse: in the arenas of
// threads long gone, and in the gaps between blocks still in use, which its
// own trimming (only the top of each heap) never reaches. A long-lived server
// whose load has passed returns it with this call, from a thread of its own:
// the call takes each arena's lock in turn while it walks that arena.
#pragma once

namespace Common {

// Returns the pages of every free block of the heap to the system; the heap
// stays usable as before. Does nothing where the C library cannot.
void ReleaseFreeHeapMemory();

}  // namespace Common
