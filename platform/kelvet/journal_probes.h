// Kept read-only descriptors of the rollback journals of open database files.
//
// At the start of every read transaction SQLite looks for a hot journal left
// by a crashed writer: it stats the journal, opens it read-only, reads its
// first byte and closes it again (as root it also fchowns it at each open).
// The archive's journal persists between transactions, so one descriptor per
// database file can serve every such look while a connection of that file is
// open: each look stats the path again and reads through the kept descriptor
// only while the path still names the same file (the open descriptor keeps
// the file's inode from being reused). A replaced journal is opened anew; the
// last connection of a database file to close takes its descriptor along.
#pragma once

#include <sys/stat.h>

#include <memory>

namespace Kelvet {

// One open read-only descriptor of a journal; closed with its last holder.
class JournalProbe {
 public:
  // Takes fd, which names the file st describes.
  JournalProbe(int fd, const struct stat& st);
  ~JournalProbe();
  JournalProbe(const JournalProbe&) = delete;
  JournalProbe& operator=(const JournalProbe&) = delete;

  int Fd() const { return fd_; }
  // Whether st describes the file this descriptor names.
  [[nodiscard]] bool Names(const struct stat& st) const { return st.st_dev == dev_ && st.st_ino == ino_; }

 private:
  int fd_;
  dev_t dev_;
  ino_t ino_;
};

// The process's kept journal descriptors, one per open database file path.
// Thread-safe.
class JournalProbes {
 public:
  virtual ~JournalProbes() = default;
  // A connection opened (closed) the database file at `db` (its full path).
  virtual void Opened(const char* db) = 0;
  virtual void Closed(const char* db) = 0;
  // A descriptor of the file that `journal` names now, when it is the journal
  // of an open database file; null otherwise, or when the journal is missing
  // or cannot be opened (the caller then opens it its own way).
  [[nodiscard]] virtual std::shared_ptr<const JournalProbe> Find(const char* journal) = 0;
};

// The one instance of the process (never destroyed: connections may outlive
// static destructors).
JournalProbes& TheJournalProbes();

}  // namespace Kelvet
