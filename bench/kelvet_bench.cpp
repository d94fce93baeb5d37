// Archive engine figures, each next to its peers measured in the same run on
// the same disk:
//  - writing N MiB into one stream in 1 MiB pieces (through the durable commit)
//    next to a plain file written with 1 MiB writes and one fdatasync, and next
//    to SQLite alone storing one 1 MiB blob per row in one transaction (the
//    engine's page size and journal mode, a full sync at commit);
//  - reading it back next to the same file read with O_DIRECT in 1 MiB reads
//    (the disk's own speed; buffered reads after dropping the page cache where
//    the file system has no direct I/O); the unlock of an encrypted archive
//    (the password's key derivation) is printed on its own and not counted in
//    the read;
//  - the bytes the process wrote to disk (/proc/self/io write_bytes) per byte
//    stored;
//  - one listing page of 100 children among 1 000 and among 100 000 siblings
//    (the engine told the page size and asked for exactly 100 entries), next
//    to the bare indexed query for the same page on the same database, in
//    rounds that alternate which goes first.
// Every scratch file (archives with their data, journal and lock files) is
// removed.
// Usage: kelvet_bench <empty scratch dir> [MiB=1024] [--encrypted] [--no-listing] [--rounds=3]
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/kelvet/kelvet.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

uint64_t WriteBytes() {
  std::ifstream io("/proc/self/io");
  std::string name;
  uint64_t value = 0;
  while (io >> name >> value)
    if (name == "write_bytes:") return value;
  return 0;
}

bool DropCaches() {
  ::sync();
  std::ofstream f("/proc/sys/vm/drop_caches");
  if (!f) return false;
  f << "3\n";
  return static_cast<bool>(f.flush());
}

void Check(int rc, const char* what) {
  if (rc < 0) {
    std::fprintf(stderr, "%s failed: %d\n", what, rc);
    std::exit(1);
  }
}

ar_key Key(const std::string& s) { return ar_key{s.data(), static_cast<uint32_t>(s.size()), 0}; }

// An archive and the side files the engine keeps next to it.
void RemoveArchive(const std::string& path) {
  for (const char* suffix : {"", "-data", "-journal", "-wal", "-shm", ".lock"}) ::unlink((path + suffix).c_str());
}

void FillPiece(std::vector<char>& piece, uint64_t offset) {
  for (size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>(i * 2654435761u >> 13);
  piece[0] = static_cast<char>(offset >> 20);
}

void CheckSys(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "%s failed: %s\n", what, std::strerror(errno));
    std::exit(1);
  }
}

// A plain file written with 1 MiB writes, made durable with one fdatasync.
double PlainFileWrite(const std::string& path, uint64_t bytes, std::vector<char>& piece) {
  auto start = Clock::now();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  CheckSys(fd >= 0, "open plain file");
  for (uint64_t off = 0; off < bytes; off += piece.size()) {
    piece[0] = static_cast<char>(off >> 20);
    CheckSys(::write(fd, piece.data(), piece.size()) == static_cast<ssize_t>(piece.size()), "write plain file");
  }
  CheckSys(::fdatasync(fd) == 0, "fdatasync");
  ::close(fd);
  return Seconds(start);
}

// Reads a file in 1 MiB pieces with O_DIRECT; `direct` says whether the file
// system allowed it (otherwise the reads are buffered).
double DirectRead(const std::string& path, bool& direct) {
  auto start = Clock::now();
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
  direct = fd >= 0;
  if (!direct) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  CheckSys(fd >= 0, "open for reading");
  void* raw = nullptr;
  CheckSys(::posix_memalign(&raw, 4096, 1 << 20) == 0, "posix_memalign");
  std::unique_ptr<void, decltype(&std::free)> buffer(raw, &std::free);
  ssize_t got = 0;
  while ((got = ::read(fd, buffer.get(), 1 << 20)) > 0) {
  }
  CheckSys(got == 0, "read");
  ::close(fd);
  return Seconds(start);
}

void CheckSqlite(sqlite3* db, int rc, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "%s failed: %s\n", what, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    std::exit(1);
  }
}

// SQLite alone: one 1 MiB blob per row, one transaction, a full sync at commit.
double SqliteWrite(const std::string& path, uint64_t bytes, std::vector<char>& piece) {
  auto start = Clock::now();
  sqlite3* db = nullptr;
  CheckSqlite(db, sqlite3_open(path.c_str(), &db), "sqlite open");
  for (const char* sql : {"PRAGMA page_size=16384", "PRAGMA journal_mode=PERSIST", "PRAGMA synchronous=FULL",
                          "CREATE TABLE blobs(id INTEGER PRIMARY KEY, data BLOB)", "BEGIN"})
    CheckSqlite(db, sqlite3_exec(db, sql, nullptr, nullptr, nullptr), sql);
  sqlite3_stmt* insert = nullptr;
  CheckSqlite(db, sqlite3_prepare_v2(db, "INSERT INTO blobs(data) VALUES(?1)", -1, &insert, nullptr), "prepare");
  for (uint64_t off = 0; off < bytes; off += piece.size()) {
    piece[0] = static_cast<char>(off >> 20);
    sqlite3_bind_blob(insert, 1, piece.data(), static_cast<int>(piece.size()), SQLITE_STATIC);
    CheckSqlite(db, sqlite3_step(insert), "insert");
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  CheckSqlite(db, sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), "commit");
  sqlite3_close(db);
  return Seconds(start);
}

const char* kPassword = "bench password";

// Opens an archive (unlocking it when encrypted); unlockSeconds receives the
// time the password took (a fixed cost per handle, reported on its own).
remote_archive* OpenArchive(vqn_process* p, remote_dir* d, const char* name, int mode, bool encrypted,
                            double* unlockSeconds = nullptr) {
  remote_archive* a = remote_archive_alloc(p);
  Check(remote_archive_open(a, d, name, mode), "open");
  if (encrypted) {
    if (mode != AR_MODE_READONLY && archive_encr_get_alg(a) == AR_ENCR_NONE) {
      Check(remote_archive_encr_set_alg(a, AR_ENCR_AES256_GCM), "set alg");
      Check(remote_archive_encr_set_passwd(a, "primary", kPassword), "set password");
    }
    auto start = Clock::now();
    Check(remote_archive_encr_use_passwd(a, "primary", kPassword, 1), "use password");
    double ms = Seconds(start) * 1000;
    if (unlockSeconds) *unlockSeconds = ms / 1000;
    if (mode == AR_MODE_READONLY) std::printf("  unlock of one password (scrypt N=32768, r=8, p=1): %.0f ms\n", ms);
  }
  return a;
}

struct StreamRun {
  double fileWrite, sqliteWrite, directRead, write, read, amplification;
  long long fileSize;
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One round: the plain file and SQLite write, the file is read with direct
// I/O, then the engine writes and reads; the page cache is dropped before
// each read.
StreamRun StreamRound(vqn_process* p, remote_dir* d, const std::string& dir, uint64_t mib, bool encrypted,
                      bool& dropped, bool& direct) {
  StreamRun run{};
  const uint64_t bytes = mib << 20;
  std::vector<char> piece(1 << 20);
  FillPiece(piece, 0);

  const std::string plainFile = dir + "/plain.bin";
  run.fileWrite = PlainFileWrite(plainFile, bytes, piece);
  dropped = DropCaches();
  run.directRead = DirectRead(plainFile, direct);
  ::unlink(plainFile.c_str());
  const std::string sqliteFile = dir + "/sqlite.db";
  run.sqliteWrite = SqliteWrite(sqliteFile, bytes, piece);
  RemoveArchive(sqliteFile);

  uint64_t before = WriteBytes();
  auto start = Clock::now();
  remote_archive* a = OpenArchive(p, d, "stream.orkx", AR_MODE_APPEND, encrypted);
  Check(remote_archive_slice_create_ex(a, AR_SLICE_FULL, AR_SLICE_FULL, 0, 0), "create slice");
  std::string key = "big/stream";
  ar_key k = Key(key);
  remote_item* item = nullptr;
  remote_stream* s = nullptr;
  Check(remote_archive_item_add(a, &k, 0, &item), "add");
  Check(remote_archive_item_get_write_stream(item, 0, &s), "write stream");
  for (uint64_t off = 0; off < bytes; off += piece.size()) {
    piece[0] = static_cast<char>(off >> 20);
    Check(remote_archive_stream_write(s, off, piece.data(), piece.size(), 0), "write");
  }
  Check(remote_archive_stream_close(s), "close stream");
  Check(remote_archive_item_complete(item), "complete");
  remote_archive_item_close(item);
  Check(remote_archive_slice_finish_ex(a, 0), "finish");
  Check(remote_archive_commit(a), "commit");
  run.write = Seconds(start);
  remote_archive_free(a);
  run.amplification = static_cast<double>(WriteBytes() - before) / static_cast<double>(bytes);

  DropCaches();
  start = Clock::now();
  double unlock = 0;
  a = OpenArchive(p, d, "stream.orkx", AR_MODE_READONLY, encrypted, &unlock);
  Check(remote_archive_item_query(a, &k, 0xFFFFFFFF, &item), "query");
  Check(remote_archive_item_get_read_stream(item, 0, &s), "read stream");
  uint64_t total = 0;
  for (uint64_t off = 0; off < bytes; off += piece.size()) {
    uint32_t done = 0;
    Check(remote_archive_stream_read(s, off, piece.data(), static_cast<uint32_t>(piece.size()), &done), "read");
    total += done;
  }
  run.read = Seconds(start) - unlock;
  remote_archive_stream_close(s);
  remote_archive_item_close(item);
  remote_archive_free(a);
  if (total != bytes) {
    std::fprintf(stderr, "read %" PRIu64 " of %" PRIu64 " bytes\n", total, bytes);
    std::exit(1);
  }
  // The database and its data file.
  for (const char* suffix : {"", "-data"}) {
    struct stat st {};
    if (::stat((dir + "/stream.orkx" + suffix).c_str(), &st) == 0) run.fileSize += static_cast<long long>(st.st_size);
  }
  RemoveArchive(dir + "/stream.orkx");
  return run;
}

void StreamFigures(vqn_process* p, remote_dir* d, const std::string& dir, uint64_t mib, bool encrypted, int rounds) {
  std::vector<double> fileW, sqliteW, directR, w, r, fileRatio, sqliteRatio, readRatio, amp;
  bool dropped = false, direct = false;
  long long fileSize = 0;
  double mb = static_cast<double>(mib << 20) / 1e6;
  for (int i = 0; i < rounds; ++i) {
    StreamRun run = StreamRound(p, d, dir, mib, encrypted, dropped, direct);
    fileW.push_back(mb / run.fileWrite);
    sqliteW.push_back(mb / run.sqliteWrite);
    directR.push_back(mb / run.directRead);
    w.push_back(mb / run.write);
    r.push_back(mb / run.read);
    fileRatio.push_back(run.fileWrite / run.write);
    sqliteRatio.push_back(run.sqliteWrite / run.write);
    readRatio.push_back(run.directRead / run.read);
    amp.push_back(run.amplification);
    fileSize = run.fileSize;
  }
  std::printf("%s stream of %" PRIu64 " MiB in 1 MiB pieces, median of %d rounds (page cache %s before reads)\n",
              encrypted ? "Encrypted" : "Plain", mib, rounds, dropped ? "dropped" : "NOT dropped");
  std::printf("  write: engine %.0f MB/s, plain file %.0f MB/s (ratio %.2f), SQLite alone %.0f MB/s (ratio %.2f)\n",
              Median(w), Median(fileW), Median(fileRatio), Median(sqliteW), Median(sqliteRatio));
  std::printf("  read:  engine %.0f MB/s, %s read %.0f MB/s, ratio %.2f\n", Median(r),
              direct ? "direct-I/O" : "buffered (no O_DIRECT here)", Median(directR), Median(readRatio));
  std::printf("  write amplification (write_bytes per byte stored): %.3f, file %lld bytes\n", Median(amp), fileSize);
}

// Average time of one page of 100 children from the middle of n siblings,
// through the engine and as the bare indexed query on the same database.
void ListingFigures(vqn_process* p, remote_dir* d, const std::string& dir, int rounds) {
  for (int n : {1000, 100000}) {
    std::string name = "list" + std::to_string(n) + ".orkx";
    remote_archive* a = OpenArchive(p, d, name.c_str(), AR_MODE_APPEND, false);
    Check(remote_archive_slice_create_ex(a, AR_SLICE_FULL, AR_SLICE_FULL, 0, 0), "create slice");
    char key[64];
    for (const char* parent : {"before/", "siblings/", "zafter/"}) {
      int count = std::string(parent) == "siblings/" ? n : 1000;
      for (int i = 0; i < count; ++i) {
        std::snprintf(key, sizeof key, "%s%08d", parent, i);
        ar_key k{key, static_cast<uint32_t>(std::strlen(key)), 0};
        remote_item* item = nullptr;
        Check(remote_archive_item_add(a, &k, 0, &item), "add");
        Check(remote_archive_item_complete(item), "complete");
        remote_archive_item_close(item);
      }
    }
    Check(remote_archive_slice_finish_ex(a, 0), "finish");
    Check(remote_archive_commit(a), "commit");
    remote_archive_free(a);

    a = OpenArchive(p, d, name.c_str(), AR_MODE_READONLY, false);
    const std::string parent = "siblings/";
    const auto enginePages = [&](int pages) {
      char from[64];
      auto start = Clock::now();
      for (int i = 0; i < pages; ++i) {
        std::snprintf(from, sizeof from, "siblings/%08d", (i * 7919) % (n - 100));
        ar_item_list list{};
        list.parent = parent.data();
        list.parent_size = static_cast<uint32_t>(parent.size());
        list.start_key = from;
        list.start_key_size = static_cast<uint32_t>(std::strlen(from));
        list.slice = list.slice2 = 1;
        list.flags = AR_LIST_KIND1;
        list.page_size = 100;  // as the server's listings tell it
        int got = 0;
        // Exactly 100 entries: asking for a 101st would read the next batch.
        for (int rc = remote_archive_item_list_start(a, &list); rc > 0; rc = remote_archive_item_list_next(&list))
          if (++got == 100) break;
        remote_archive_item_list_release(&list);
        if (got != 100) {
          std::fprintf(stderr, "page of %d entries\n", got);
          std::exit(1);
        }
      }
      return Seconds(start) / pages;
    };

    sqlite3* db = nullptr;
    CheckSqlite(db, sqlite3_open_v2((dir + "/" + name).c_str(), &db, SQLITE_OPEN_READONLY, nullptr), "sqlite open");
    sqlite3_stmt* page = nullptr;
    CheckSqlite(db,
                sqlite3_prepare_v2(db,
                                   "SELECT key, slice, kind, id FROM versions WHERE parent=?1 AND key>=?2"
                                   " AND slice BETWEEN 1 AND 1 ORDER BY key, slice DESC LIMIT 100",
                                   -1, &page, nullptr),
                "prepare");
    const auto barePages = [&](int pages) {
      char from[64];
      auto start = Clock::now();
      for (int i = 0; i < pages; ++i) {
        std::snprintf(from, sizeof from, "siblings/%08d", (i * 7919) % (n - 100));
        sqlite3_bind_blob(page, 1, parent.data(), static_cast<int>(parent.size()), SQLITE_STATIC);
        sqlite3_bind_blob(page, 2, from, static_cast<int>(std::strlen(from)), SQLITE_STATIC);
        int got = 0;
        while (sqlite3_step(page) == SQLITE_ROW) ++got;
        sqlite3_reset(page);
        if (got != 100) {
          std::fprintf(stderr, "bare query page of %d rows\n", got);
          std::exit(1);
        }
      }
      return Seconds(start) / pages;
    };

    // Rounds of 1 000 pages each way, alternating which goes first.
    std::vector<double> engine, bare, ratio;
    for (int round = 0; round < rounds; ++round) {
      double e = 0, b = 0;
      if (round % 2 == 0) {
        e = enginePages(1000);
        b = barePages(1000);
      } else {
        b = barePages(1000);
        e = enginePages(1000);
      }
      engine.push_back(e);
      bare.push_back(b);
      ratio.push_back(e / b);
    }
    remote_archive_free(a);
    sqlite3_finalize(page);
    sqlite3_close(db);
    std::printf(
        "Listing one page of 100 children among %6d siblings (median of %d rounds): engine %.1f us, bare query %.1f us,"
        " ratio %.2f\n",
        n, rounds, Median(engine) * 1e6, Median(bare) * 1e6, Median(ratio));
    RemoveArchive(dir + "/" + name);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <empty scratch dir> [MiB=1024] [--encrypted] [--no-listing] [--rounds=3]\n",
                 argv[0]);
    return 2;
  }
  std::string dir = argv[1];
  uint64_t mib = 1024;
  bool encrypted = false, listing = true;
  int rounds = 3;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--encrypted") == 0)
      encrypted = true;
    else if (std::strcmp(argv[i], "--no-listing") == 0)
      listing = false;
    else if (std::strncmp(argv[i], "--rounds=", 9) == 0)
      rounds = std::max(1, std::atoi(argv[i] + 9));
    else
      mib = std::strtoull(argv[i], nullptr, 10);
  }
  vqn_process* p = nullptr;
  vqn_process_alloc(&p);
  remote_dir* d = nullptr;
  Check(remote_ar_io_open_local_dir(p, dir.c_str(), &d), "open dir");
  StreamFigures(p, d, dir, mib, encrypted, rounds);
  if (listing) ListingFigures(p, d, dir, rounds);
  remote_dir_put(d);
  vqn_process_free(p);
  return 0;
}
