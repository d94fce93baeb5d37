// How the C library's allocator keeps memory in this long-lived server.
//
// By default glibc gives a large block (from 128 KiB, rising as such blocks
// are freed) a mapping of its own, and hands the free top of each heap back
// to the kernel once it passes a small threshold. A request that fills a
// chunk buffer of 1 MiB, or reads one, then takes pages the kernel has to map
// and zero again: under a hypervisor each first touch of such a page costs
// more than the work done on its bytes (under 200 clients, page faults and the
// zeroing copies were the largest share of the server's processor time).
//
// KeepFreedMemory makes blocks of up to 32 MiB come from the heaps, lets a
// heap keep up to 32 MiB of free memory at its top, and uses at most two heaps
// per processor, which bounds what stays free: the process's resident memory
// then stays at its working size instead of following each request.
// Call it first in main, before any thread starts. Under the sanitizers, whose
// allocators ignore these settings, it changes nothing.
#pragma once

namespace Http::Server {

void KeepFreedMemory();

}  // namespace Http::Server
