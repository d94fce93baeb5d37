// The thread-pool library: threads created on request, each a POSIX thread of
// its own that starts with every signal blocked. A handle is shared between its
// owner and the running thread; closing it releases the owner's share without
// joining, so the thread may still finish on its own.
//
// Operations that can fail take an "out error size" that the caller sets to 0.
// A non-zero value afterwards means an error of that many bytes is pending on
// the handle; ThreadPoolReadError copies it (version-1 serialised error form)
// into a caller buffer of that size.
#pragma once

#include <pthread.h>

#include <cstdint>

struct ThreadPoolThread;
using ThreadPoolHandle = ThreadPoolThread*;
using ThreadPoolEntry = std::int32_t (*)(void* argument);

// Priority levels: 0 lowest, 1 below normal, 2 normal, 3 highest.
inline constexpr int kThreadPoolPriorityNormal = 2;

// Starts entry(argument) on a new thread; null when no thread could be made.
ThreadPoolHandle ThreadPoolCreateThread(ThreadPoolEntry entry, void* argument, int priority);
// Releases the owner's share of the handle; called once per handle.
void ThreadPoolCloseThread(ThreadPoolHandle handle);
// Returns when the thread has ended.
void ThreadPoolInfiniteWaitForThreadExit(ThreadPoolHandle handle, std::uint32_t* errorSize);
// Non-zero when the thread ended within `milliseconds`.
int ThreadPoolWaitForThreadExit(ThreadPoolHandle handle, std::uint32_t milliseconds, std::uint32_t* errorSize);
// The thread's POSIX identifier (as pthread_self gives it on the thread).
pthread_t ThreadPoolGetThreadId(ThreadPoolHandle handle, std::uint32_t* errorSize);
// The priority level the thread was created with.
int ThreadPoolGetPriority(ThreadPoolHandle handle, std::uint32_t* errorSize);
// The entry function's result; -1 while the thread runs.
int ThreadPoolGetExitCode(ThreadPoolHandle handle, std::uint32_t* errorSize);
// Copies the pending error into `buffer` (`size` bytes, as the error size told)
// and clears it; non-zero when it did.
int ThreadPoolReadError(ThreadPoolHandle handle, void* buffer, std::uint32_t size);
