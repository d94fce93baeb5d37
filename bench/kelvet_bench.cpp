// Archive engine figures, each next to its peer measured in the same run on the
// same disk:
//  - writing N MiB into one stream in 1 MiB pieces (through the durable commit)
//    and reading it back, in MB/s, next to dd writing (conv=fdatasync) and
//    reading the same amount;
//  - the bytes the process wrote to disk (/proc/self/io write_bytes) per byte
//    stored;
//  - the cost of one listing page of 100 children among 1 000 and among
//    100 000 siblings.
// Usage: kelvet_bench <empty scratch dir> [MiB=1024] [--encrypted] [--no-listing] [--rounds=3]
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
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

double Run(const std::string& command) {
  auto start = Clock::now();
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "'%s' failed\n", command.c_str());
    std::exit(1);
  }
  return Seconds(start);
}

const char* kPassword = "bench password";

remote_archive* OpenArchive(vqn_process* p, remote_dir* d, const char* name, int mode, bool encrypted) {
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
    if (mode == AR_MODE_READONLY) std::printf("  unlock of one password (scrypt N=32768, r=8, p=1): %.0f ms\n", ms);
  }
  return a;
}

struct StreamRun {
  double ddWrite, ddRead, write, read, amplification;
  long long fileSize;
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One round: dd writes and reads, then the engine writes and reads, the page
// cache dropped before each read.
StreamRun StreamRound(vqn_process* p, remote_dir* d, const std::string& dir, uint64_t mib, bool encrypted,
                      bool& dropped) {
  StreamRun run{};
  const uint64_t bytes = mib << 20;
  std::vector<char> piece(1 << 20);
  for (size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>(i * 2654435761u >> 13);

  std::string ddFile = dir + "/dd.bin";
  run.ddWrite =
      Run("dd if=/dev/zero of=" + ddFile + " bs=1M count=" + std::to_string(mib) + " conv=fdatasync status=none");
  dropped = DropCaches();
  run.ddRead = Run("dd if=" + ddFile + " of=/dev/null bs=1M status=none");
  std::remove(ddFile.c_str());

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
  a = OpenArchive(p, d, "stream.orkx", AR_MODE_READONLY, encrypted);
  Check(remote_archive_item_query(a, &k, 0xFFFFFFFF, &item), "query");
  Check(remote_archive_item_get_read_stream(item, 0, &s), "read stream");
  uint64_t total = 0;
  for (uint64_t off = 0; off < bytes; off += piece.size()) {
    uint32_t done = 0;
    Check(remote_archive_stream_read(s, off, piece.data(), static_cast<uint32_t>(piece.size()), &done), "read");
    total += done;
  }
  run.read = Seconds(start);
  remote_archive_stream_close(s);
  remote_archive_item_close(item);
  remote_archive_free(a);
  if (total != bytes) {
    std::fprintf(stderr, "read %" PRIu64 " of %" PRIu64 " bytes\n", total, bytes);
    std::exit(1);
  }
  struct stat st {};
  ::stat((dir + "/stream.orkx").c_str(), &st);
  run.fileSize = static_cast<long long>(st.st_size);
  std::remove((dir + "/stream.orkx").c_str());
  return run;
}

void StreamFigures(vqn_process* p, remote_dir* d, const std::string& dir, uint64_t mib, bool encrypted, int rounds) {
  std::vector<double> ddW, ddR, w, r, wRatio, rRatio, amp;
  bool dropped = false;
  long long fileSize = 0;
  double mb = static_cast<double>(mib << 20) / 1e6;
  for (int i = 0; i < rounds; ++i) {
    StreamRun run = StreamRound(p, d, dir, mib, encrypted, dropped);
    ddW.push_back(mb / run.ddWrite);
    ddR.push_back(mb / run.ddRead);
    w.push_back(mb / run.write);
    r.push_back(mb / run.read);
    wRatio.push_back(run.ddWrite / run.write);
    rRatio.push_back(run.ddRead / run.read);
    amp.push_back(run.amplification);
    fileSize = run.fileSize;
  }
  std::printf("%s stream of %" PRIu64 " MiB in 1 MiB pieces, median of %d rounds (page cache %s before reads)\n",
              encrypted ? "Encrypted" : "Plain", mib, rounds, dropped ? "dropped" : "NOT dropped");
  std::printf("  write: engine %.0f MB/s, dd %.0f MB/s, ratio %.2f\n", Median(w), Median(ddW), Median(wRatio));
  std::printf("  read:  engine %.0f MB/s, dd %.0f MB/s, ratio %.2f\n", Median(r), Median(ddR), Median(rRatio));
  std::printf("  write amplification (write_bytes per byte stored): %.3f, file %lld bytes\n", Median(amp), fileSize);
}

// Average time of one page of 100 children from the middle of n siblings.
void ListingFigures(vqn_process* p, remote_dir* d, const std::string& dir) {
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
    const int pages = 2000;
    std::string parent = "siblings/";
    auto start = Clock::now();
    for (int i = 0; i < pages; ++i) {
      std::snprintf(key, sizeof key, "siblings/%08d", (i * 7919) % (n - 100));
      ar_item_list list{};
      list.parent = parent.data();
      list.parent_size = static_cast<uint32_t>(parent.size());
      list.start_key = key;
      list.start_key_size = static_cast<uint32_t>(std::strlen(key));
      list.slice = list.slice2 = 1;
      list.flags = AR_LIST_KIND1;
      int got = 0;
      for (int rc = remote_archive_item_list_start(a, &list); rc > 0 && got < 100;
           rc = remote_archive_item_list_next(&list))
        ++got;
      remote_archive_item_list_release(&list);
      if (got != 100) {
        std::fprintf(stderr, "page of %d entries\n", got);
        std::exit(1);
      }
    }
    double perPage = Seconds(start) / pages;
    std::printf("Listing one page of 100 children among %6d siblings: %.1f us\n", n, perPage * 1e6);
    remote_archive_free(a);
    std::remove((dir + "/" + name).c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <empty scratch dir> [MiB=1024] [--encrypted] [--no-listing]\n", argv[0]);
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
  if (listing) ListingFigures(p, d, dir);
  remote_dir_put(d);
  vqn_process_free(p);
  return 0;
}
