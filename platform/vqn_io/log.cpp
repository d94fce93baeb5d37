// The engine log: one file, plain or gzip, rotated by size. Records are written
// under one mutex; a gzip file is flushed after every record so that a crash
// leaves a readable file.
#include "platform/vqn_io/vqn_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <string>

#include "platform/thread_safety.h"

namespace {

struct Log {
  Platform::Mutex mutex;
  std::string path GUARDED_BY(mutex);
  bool gzip GUARDED_BY(mutex) = false;
  gzFile gz GUARDED_BY(mutex) = nullptr;
  std::FILE* plain GUARDED_BY(mutex) = nullptr;
  // Counts text before compression and restarts at 0 with each open, so the rotation size does not
  // follow the size of a gzip file on disk.
  uint64_t written GUARDED_BY(mutex) = 0;
  int fileCount GUARDED_BY(mutex) = 10;
  uint64_t rotateSize GUARDED_BY(mutex) = 0;

  // At most one of the two handles is set. Clearing both makes a second close harmless and makes
  // Write drop records until OpenFile succeeds.
  void CloseFile() REQUIRES(mutex) {
    if (gz) gzclose(gz);
    if (plain) std::fclose(plain);
    gz = nullptr;
    plain = nullptr;
  }

  // The log may name users and archives: rw-r----- (also for a file kept from
  // an earlier run).
  bool OpenFile() REQUIRES(mutex) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
    if (fd < 0) return false;
    ::fchmod(fd, 0640);
    if (gzip) {
      gz = gzdopen(fd, "ab");
    } else {
      plain = ::fdopen(fd, "a");
    }
    // Once a stream is made it owns fd, and closing the stream closes it. Without a stream fd must
    // be closed here, and the log stays off.
    if (!gz && !plain) {
      ::close(fd);
      return false;
    }
    written = 0;
    return true;
  }

  void Rotate() REQUIRES(mutex) {
    CloseFile();
    if (fileCount > 1) {
      // Highest number first, so each name is vacated before the next file moves into it. With
      // fileCount 3, path.1 replaces path.2, then path becomes path.1; the former path.2 is lost
      // because rename overwrites its target.
      for (int i = fileCount - 1; i >= 1; --i) {
        std::string from = i == 1 ? path : path + "." + std::to_string(i - 1);
        std::rename(from.c_str(), (path + "." + std::to_string(i)).c_str());
      }
    } else {
      std::remove(path.c_str());
    }
    OpenFile();
  }

  void Write(const std::string& line) REQUIRES(mutex) {
    if (gz) {
      gzwrite(gz, line.data(), static_cast<unsigned>(line.size()));
      // A sync flush brings the compressed data to a byte boundary without ending the stream, so
      // the records so far can be unpacked even if gzclose never runs.
      gzflush(gz, Z_SYNC_FLUSH);
    } else if (plain) {
      std::fwrite(line.data(), 1, line.size(), plain);
      std::fflush(plain);
    } else {
      return;
    }
    written += line.size();
    // Checked after the record is written, so a record stays whole in one file and the file may
    // pass the limit by part of its last record.
    if (rotateSize && written >= rotateSize) Rotate();
  }
};

Log& TheLog() {
  static Log* log = new Log;  // lives to the end: records may come from exit paths
  return *log;
}

std::atomic<int> g_level{VQN_LOG_INFO};

const char* LevelName(int level) {
  switch (level) {
    case VQN_LOG_DEBUG: return "DEBUG";
    case VQN_LOG_INFO: return "INFO";
    case VQN_LOG_NOTICE: return "NOTICE";
    case VQN_LOG_WARNING: return "WARNING";
    default: return "ERROR";
  }
}

}  // namespace

int vqn_set_logfile(const char* path) {
  Log& log = TheLog();
  Platform::MutexLock lock(log.mutex);
  log.CloseFile();
  log.path = path ? path : "";
  if (log.path.empty()) return 0;
  // A name of just ".gz" counts as plain, since more than three characters are required.
  log.gzip = log.path.size() > 3 && log.path.compare(log.path.size() - 3, 3, ".gz") == 0;
  return log.OpenFile() ? 0 : -5004;
}

void vqn_set_logrotate_filenum(int count) {
  Log& log = TheLog();
  Platform::MutexLock lock(log.mutex);
  log.fileCount = count < 1 ? 1 : count;
}

void vqn_set_logrotate_size(uint64_t bytes) {
  Log& log = TheLog();
  Platform::MutexLock lock(log.mutex);
  log.rotateSize = bytes;
}

int* vqn_log_lvl() {
  // The caller stores through the pointer; std::atomic<int> has the layout of int.
  static_assert(sizeof(std::atomic<int>) == sizeof(int));
  return reinterpret_cast<int*>(&g_level);
}

void vqn_log(int level, const char* format, ...) {
  if (level < g_level.load(std::memory_order_relaxed)) return;
  char text[2048];
  va_list args;
  va_start(args, format);
  // Text beyond 2047 characters is cut off; a negative n means the formatting failed and drops the
  // record.
  int n = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (n < 0) return;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm utc{};
  gmtime_r(&now.tv_sec, &utc);
  char stamp[40];
  const std::size_t length = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
  // Milliseconds are padded to three digits: 45000000 ns gives ".045Z".
  std::snprintf(stamp + length, sizeof stamp - length, ".%03dZ", static_cast<int>(now.tv_nsec / 1000000));
  std::string line = std::string(stamp) + " " + LevelName(level) + " " + text + "\n";
  Log& log = TheLog();
  Platform::MutexLock lock(log.mutex);
  log.Write(line);
}
