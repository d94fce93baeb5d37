/*
 * Gives the process an optional log, either the system log or a file that successive runs append
 * to. At start-up a name is derived from the running program, the environment variable built from
 * it is looked up, and its value picks the target. The header is written as part of opening, so a
 * file that cannot take it is never installed. The process-wide target and the flag that it was
 * tried share one mutex, and text written while there is no target is dropped.
 */
#include "common/debug_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/module_path.h"
#include "common/mutex.h"
#include "common/safe_close.h"

namespace Common {
namespace {

std::string LastComponent(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

class SysLogFile : public DebugLogFile {
 public:
  explicit SysLogFile(std::string name) : name_(std::move(name)) {}
  bool Write(const char* text, std::size_t length) override {
    // The precision limits how much is read, so the text needs no terminating zero. Passing it as
    // an argument keeps percent signs in it from being taken as conversions.
    syslog(LOG_INFO, "%s: %.*s", name_.c_str(), static_cast<int>(length), text);
    return true;
  }

 private:
  std::string name_;
};

// The log file, opened in append mode.
class LogWrapper : public DebugLogFile {
 public:
  explicit LogWrapper(int fd) : fd_(fd) {}
  ~LogWrapper() override { SafeClose(fd_); }
  bool Write(const char* text, std::size_t length) override {
    // Append mode already places the data at the end; the seek also refuses a descriptor that
    // cannot be positioned, such as a pipe.
    if (lseek(fd_, 0, SEEK_END) < 0) return false;
    while (length > 0) {
      const ssize_t written = ::write(fd_, text, length);
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) return false;  // a short write means the disk is full
      // A partial write continues with the rest: if 60 of 100 bytes were taken, the next pass
      // offers the other 40.
      text += written;
      length -= static_cast<std::size_t>(written);
    }
    return true;
  }

 private:
  int fd_;
};

// Creates `name` in the folder `parent` (an existing one is fine) and opens it.
int OpenFolder(int parent, const char* name) {
  // The result is not needed, because a folder that could not be made shows up as a failed open on
  // the next line. The umask can narrow the mode further.
  mkdirat(parent, name, 0750);
  return openat(parent, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// The start-of-run header, "\n" first; none when the local time is unknown.
std::string FormatHeader() {
  const time_t now = time(nullptr);
  tm local;
  if (!localtime_r(&now, &local)) return "";
  char header[128];
  header[0] = '\n';
  const std::size_t length =
      strftime(header + 1, sizeof header - 1, "New log entry started on %Y-%m-%d %H:%M:%S\n", &local);
  // The count from strftime leaves out the newline placed in front, hence the + 1: a 45-character
  // line gives a 46-character header.
  return length == 0 ? "" : std::string(header, length + 1);
}

struct ProcessLog {
  Mutex mutex;
  std::unique_ptr<DebugLogFile> file GUARDED_BY(mutex);
  bool started GUARDED_BY(mutex) = false;
};

ProcessLog& Process() {
  static ProcessLog log;
  return log;
}

}  // namespace

std::string GetDebugLogName() {
  char buffer[1024];
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer);
  // readlink adds no terminator and cuts a long path without an error, so a full buffer counts as
  // unreadable.
  if (n <= 0 || n > 1023) return "";
  const std::string executable = LastComponent(std::string(buffer, static_cast<std::size_t>(n)));
  const std::string module = LastComponent(GetModulePath());
  std::string name;
  // Equal names mean this code is linked into the program itself: "backup.bin" gives "BACKUP". In
  // a library "libcore.so" loaded by "server", the other branch forms "cor_server", which is cut
  // and raised to "COR_SERV".
  if (module == executable) {
    name = executable.substr(0, executable.find('.')).substr(0, 8);
  } else {
    name = (module.size() > 3 ? module.substr(3, 3) : std::string()) + "_" + executable;
  }
  name = name.substr(0, 8);
  // toupper is undefined for negative values, which a plain char above 127 may have.
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name;
}

std::unique_ptr<DebugLogFile> OpenDebugLog(const char* value, const std::string& name, const char* brandName,
                                           const std::string& baseFolder) {
  if (!value || name.empty()) return nullptr;
  if (std::strcmp(value, "syslog") == 0) {
    const std::string header = FormatHeader();
    if (header.empty()) return nullptr;
    auto log = std::make_unique<SysLogFile>(name);
    // The newline that separates runs in a file is left out here.
    log->Write(header.data() + 1, header.size() - 1);
    return log;
  }
  if (!brandName || !*brandName || std::strchr(brandName, '/') || std::strcmp(brandName, "..") == 0) return nullptr;

  const int base = open(baseFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (base < 0) return nullptr;
  // Each folder is opened relative to the descriptor of the one above it, which can be closed as
  // soon as the next is open.
  const int brand = OpenFolder(base, brandName);
  SafeClose(base);
  if (brand < 0) return nullptr;
  const int logs = OpenFolder(brand, "DebugLogs");
  SafeClose(brand);
  if (logs < 0) return nullptr;

  // Made before the file is opened, so an unknown local time leaves no empty log file behind.
  const std::string header = FormatHeader();
  if (header.empty()) {
    SafeClose(logs);
    return nullptr;
  }
  const std::string fileName = name + ".log";
  bool created = false;
  // Opening first and creating exclusively second tells a new file from an old one, which decides
  // on the leading newline below. If the file appears between the two calls, the second fails and
  // this run has no log.
  int fd = openat(logs, fileName.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    fd = openat(logs, fileName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
    created = true;
  }
  SafeClose(logs);
  if (fd < 0) return nullptr;
  const int flags = fcntl(fd, F_GETFL);
  // With O_APPEND the system moves to the end at each write, so runs that share the file do not
  // overwrite one another.
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_APPEND) < 0) {
    SafeClose(fd);
    return nullptr;
  }
  // The wrapper owns the descriptor from here on, so the failure return below closes it too.
  auto log = std::make_unique<LogWrapper>(fd);

  const std::size_t skip = created ? 1 : 0;  // a new file starts with the header itself
  if (!log->Write(header.data() + skip, header.size() - skip)) return nullptr;
  return log;
}

void StartDebugLog(const char* brandName) {
  ProcessLog& process = Process();
  MutexLock lock(process.mutex);
  if (process.started) return;
  // Set before anything can fail, so an unsuccessful start is not tried again.
  process.started = true;
  const std::string name = GetDebugLogName();
  if (name.empty()) return;
  const std::string variable = name + "_LOG";
  process.file = OpenDebugLog(std::getenv(variable.c_str()), name, brandName, "/usr/local");
}

// The lock is held for the whole write, so texts from several threads do not mix even when one
// takes several passes.
void WriteDebugLog(const char* text, std::size_t length) {
  ProcessLog& process = Process();
  MutexLock lock(process.mutex);
  if (process.file) process.file->Write(text, length);
}

}  // namespace Common
