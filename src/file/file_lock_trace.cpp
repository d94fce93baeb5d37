/*
 * Prints lock calls, failures and flock fields to stderr, as far as LX_SUPP_LOG asks for them. The
 * trace functions test the cached level first and return at once when it is too low. Otherwise
 * they save errno, build a TracePrefix, print one line and put errno back, because both building
 * and printing may change it.
 */
#include "file/file_lock_trace.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>

#include "common/environment.h"
#include "file/file_lock.h"

namespace LinuxEx {
namespace {

// -1 means not read yet. Threads racing through the first call may each read the variable and
// store the result; relaxed order is enough, as no other data is published through this value.
std::atomic<int> g_traceLevel{-1};

const char* FlockTypeName(short type) {
  switch (type) {
    case F_RDLCK: return "F_RDLCK";
    case F_WRLCK: return "F_WRLCK";
    case F_UNLCK: return "F_UNLCK";
    default: return "Unknown";
  }
}

const char* WhenceName(short whence) {
  switch (whence) {
    case SEEK_SET: return "SEEK_SET";
    case SEEK_CUR: return "SEEK_CUR";
    case SEEK_END: return "SEEK_END";
    default: return "Unknown";
  }
}

}  // namespace

int TraceLevel() {
  int level = g_traceLevel.load(std::memory_order_relaxed);
  if (level < 0) {
    const int saved = errno;
    Common::UString value = Common::GetEnvironmentVariable(u"LX_SUPP_LOG");
    std::string narrow(value.begin(), value.end());
    level = TraceLevelFromText(narrow.c_str());
    g_traceLevel.store(level, std::memory_order_relaxed);
    errno = saved;
  }
  return level;
}

// Only the first character counts: "full" gives 2, "1" gives 1, null or empty text gives 0.
int TraceLevelFromText(const char* value) {
  if (!value || !*value) return 0;
  return (value[0] == 'F' || value[0] == 'f') ? 2 : 1;
}

TracePrefix::TracePrefix(int fd) {
  now = static_cast<unsigned long long>(std::time(nullptr));
  pid = static_cast<int>(::getpid());
  std::snprintf(thread, sizeof(thread), "%ld", static_cast<long>(::syscall(SYS_gettid)));
  char link[64];
  std::snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
  // readlink adds no terminator, so one byte is held back for the zero written below; a target
  // longer than 4095 bytes is cut.
  const ssize_t n = ::readlink(link, name, sizeof(name) - 1);
  if (n < 0) {
    std::snprintf(name, sizeof(name), "(invalid fd)");
  } else {
    name[n] = 0;
  }
}

void CallTrace(const char* tag, int fd) {
  if (TraceLevel() < 2) return;
  const int saved = errno;
  TracePrefix p(fd);
  std::fprintf(stderr, "%llu:[%d:%s] %s:called with fd = %d, name = %s\n", p.now, p.pid, p.thread, tag, fd, p.name);
  errno = saved;
}

void ErrorTrace(const char* tag, int line, int fd) {
  if (TraceLevel() < 1) return;
  const int saved = errno;
  TracePrefix p(fd);
  // Prints the saved errno, since the system calls in TracePrefix may have replaced the current
  // one.
  std::fprintf(stderr, "%llu:[%d:%s] %s:Line = %d, Error = %d, name = %s\n", p.now, p.pid, p.thread, tag, line, saved,
               p.name);
  errno = saved;
}

void StructureTrace(const char* tag, const char* prefix, int fd, const struct flock& lock, bool withPid) {
  if (TraceLevel() < 2) return;
  const int saved = errno;
  TracePrefix p(fd);
  if (withPid) {
    std::fprintf(stderr, "%llu:[%d:%s] %s:%s: LockType %s, whence %s, start %llu, len %llu, pid %llu\n", p.now, p.pid,
                 p.thread, tag, prefix, FlockTypeName(lock.l_type), WhenceName(lock.l_whence),
                 static_cast<unsigned long long>(lock.l_start), static_cast<unsigned long long>(lock.l_len),
                 static_cast<unsigned long long>(lock.l_pid));
  } else {
    std::fprintf(stderr, "%llu:[%d:%s] %s:%s: LockType %s, whence %s, start %llu, len %llu\n", p.now, p.pid, p.thread,
                 tag, prefix, FlockTypeName(lock.l_type), WhenceName(lock.l_whence),
                 static_cast<unsigned long long>(lock.l_start), static_cast<unsigned long long>(lock.l_len));
  }
  errno = saved;
}

}  // namespace LinuxEx
