// Runtime process and signal dispatch: one thread per process waits on a
// signalfd for the registered signals and runs their handlers; an eventfd stops
// it.
#include "platform/vqn_io/vqn_io.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/thread_safety.h"

struct vqn_process {
  Platform::Mutex mutex;
  std::string name;  // set once at start, before any reader
  struct Handler {
    sigset_t set;
    vqn_signal_handler function;
  };
  std::vector<Handler> handlers GUARDED_BY(mutex);
  sigset_t watched GUARDED_BY(mutex){};
  int signal_fd = -1;
  int stop_fd = -1;
  std::thread thread GUARDED_BY(mutex);
  uint64_t dispatched GUARDED_BY(mutex) = 0;

  // The write to stop_fd wakes Run out of poll, and the descriptors are closed only after the join
  // because Run uses them. The mutex is not taken here: Run may need it to finish a signal, and
  // the join would then wait forever. A handler must not free its own process, since a thread
  // cannot join itself.
  ~vqn_process() {
    if (thread.joinable()) {
      uint64_t one = 1;
      ssize_t n = ::write(stop_fd, &one, sizeof one);
      (void)n;
      thread.join();
    }
    if (signal_fd >= 0) ::close(signal_fd);
    if (stop_fd >= 0) ::close(stop_fd);
  }

  void Run() {
    for (;;) {
      pollfd fds[2] = {{signal_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Stop is looked at before signals, so a signal still pending at shutdown is not dispatched.
      if (fds[1].revents) return;
      if (!(fds[0].revents & POLLIN)) continue;
      signalfd_siginfo info;
      // The descriptor is non-blocking, so an empty read goes back to poll, where a stop is
      // noticed too.
      if (::read(signal_fd, &info, sizeof info) != sizeof info) continue;
      std::vector<vqn_signal_handler> toRun;
      {
        Platform::MutexLock lock(mutex);
        ++dispatched;
        for (const Handler& h : handlers)
          if (sigismember(&h.set, static_cast<int>(info.ssi_signo)) == 1) toRun.push_back(h.function);
      }
      // The handlers run from a copy with the mutex released, so they may call
      // vqn_signal_add_handler or vqn_co_bt, which lock the same non-recursive mutex.
      for (vqn_signal_handler f : toRun) f(this);
    }
  }
};

int vqn_process_alloc(vqn_process** out) {
  if (!out) return -5003;
  *out = new (std::nothrow) vqn_process;
  return *out ? 0 : -5009;
}

// Only stores and logs the name; the signal thread starts with the first handler added.
int vqn_process_start(vqn_process* process, const char* name) {
  if (!process) return -5003;
  Platform::MutexLock lock(process->mutex);
  process->name = name ? name : "";
  vqn_log(VQN_LOG_INFO, "Runtime process '%s' started.", process->name.c_str());
  return 0;
}

void vqn_process_free(vqn_process* process) { delete process; }

const char* vqn_process_name(const vqn_process* process) { return process ? process->name.c_str() : ""; }

int vqn_signal_block(const sigset_t* set) {
  if (!set) return -5003;
  return pthread_sigmask(SIG_BLOCK, set, nullptr) == 0 ? 0 : -5003;
}

namespace {
void FatalHandler(int signo) {
  // Only async-signal-safe calls here.
  char text[] = "vqn: fatal signal   \n";
  // The text ends in spaces, a newline and the terminating NUL, so offsets 4 and 3 from the end
  // are the last two spaces. Signal 11 gives "11" and signal 8 gives "08".
  text[sizeof text - 4] = static_cast<char>('0' + signo / 10 % 10);
  text[sizeof text - 3] = static_cast<char>('0' + signo % 10);
  ssize_t n = ::write(2, text, sizeof text - 1);
  (void)n;
  ::signal(signo, SIG_DFL);
  ::raise(signo);
}
}  // namespace

int vqn_signal_set_fatal_handlers() {
  for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) {
    struct sigaction action {};
    action.sa_handler = FatalHandler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;
    if (::sigaction(s, &action, nullptr) != 0) return -5004;
  }
  return 0;
}

int vqn_signal_add_handler(vqn_process* process, const sigset_t* set, vqn_signal_handler handler, int flags) {
  if (!process || !set || !handler || flags != 0) return -5003;
  Platform::MutexLock lock(process->mutex);
  // The wider set is built in a copy, so watched stays as it was when signalfd fails.
  sigset_t watched = process->watched;
  sigorset(&watched, &watched, const_cast<sigset_t*>(set));
  if (process->stop_fd < 0) {
    process->stop_fd = ::eventfd(0, EFD_CLOEXEC);
    if (process->stop_fd < 0) return -5004;
  }
  // With -1 this makes a new descriptor. Later calls pass the existing one, whose mask is replaced
  // in place, so the descriptor that Run polls stays the same.
  int fd = ::signalfd(process->signal_fd, &watched, SFD_CLOEXEC | SFD_NONBLOCK);
  if (fd < 0) return -5004;
  process->signal_fd = fd;
  process->watched = watched;
  // A running thread may already have read one of the new signals, but it needs the mutex held
  // here to look up handlers, so it finds this one.
  process->handlers.push_back({*set, handler});
  if (!process->thread.joinable()) {
    try {
      process->thread = std::thread([process] { process->Run(); });
    } catch (const std::system_error&) {
      process->handlers.pop_back();
      return -5004;
    }
  }
  return 0;
}

void vqn_co_bt(vqn_process* process) {
  if (!process) return;
  Platform::MutexLock lock(process->mutex);
  vqn_log(VQN_LOG_NOTICE, "Process '%s': signal thread %s, %zu handler(s), %llu signal(s) dispatched.",
          process->name.c_str(), process->thread.joinable() ? "running" : "not started", process->handlers.size(),
          static_cast<unsigned long long>(process->dispatched));
}
