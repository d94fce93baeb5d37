// Internal to the byte-range lock layer (file_lock.h): its invariant checks
// and the trace lines LX_SUPP_LOG asks for. Every trace function keeps errno
// as it found it, so that callers may trace between a failure and its return.
#pragma once

#include <fcntl.h>

#include "common/safe_assert.h"

// Invariant checks of the layer, reported with their fixed line and going on.
#define LX_CHECK(condition, line) \
  ((condition) ? (void)0 : (void)::Common::SafeAssertFailed(#condition, __FILE__, (line)))

namespace LinuxEx {

// The trace level of LX_SUPP_LOG, read once per process (TraceLevelFromText).
int TraceLevel();

// At full level: "<tag>:called with fd = …" with the descriptor's file name.
void CallTrace(const char* tag, int fd);

// At error level and above: the line of the failure and errno.
void ErrorTrace(const char* tag, int line, int fd);

// At full level: the fields of a flock structure, with its pid if asked.
void StructureTrace(const char* tag, const char* prefix, int fd, const struct flock& lock, bool withPid);

// The common start of a trace line and the descriptor's file name.
struct TracePrefix {
  unsigned long long now;
  int pid;
  char thread[64];
  char name[4096];

  explicit TracePrefix(int fd);
};

}  // namespace LinuxEx
