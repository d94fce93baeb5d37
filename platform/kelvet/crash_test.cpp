// A writer process is killed with SIGKILL at random moments while it writes
// and commits; after each kill the archive opens and every slice the writer
// reported committed reads back byte-exact.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "platform/kelvet/kelvet_test_util.h"

using namespace KelvetTest;

namespace {

// The key of item i of slice n.
std::string ItemKey(uint32_t slice, int item) {
  std::string key = "s";
  key += std::to_string(slice);
  key += "/i";
  key += std::to_string(item);
  return key;
}

// The content of item i of slice n: deterministic, so the checker can rebuild it.
std::string Content(uint32_t slice, int item) {
  std::mt19937 rng(slice * 131 + item);
  size_t size = 1 + rng() % (item == 0 ? 1300000 : 20000);
  std::string s(size + 8, '\0');
  uint64_t x = rng() | 1;
  for (size_t i = 0; i < size; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(s.data() + i, &x, 8);
  }
  s.resize(size);
  return s;
}

constexpr int kItems = 4;

// The child: appends slices forever, reporting each committed number on fd.
[[noreturn]] void Writer(const std::string& dir, int fd) {
  vqn_process* p = nullptr;
  vqn_process_alloc(&p);
  remote_dir* d = nullptr;
  remote_ar_io_open_local_dir(p, dir.c_str(), &d);
  for (;;) {
    remote_archive* a = remote_archive_alloc(p);
    if (remote_archive_open(a, d, "crash.orkx", AR_MODE_APPEND) != 0) _exit(3);
    // A slice left open by a killed writer is resumed under its own number.
    if (remote_archive_slice_create_ex(a, AR_SLICE_DIFF, AR_SLICE_DIFF, 0, 0) != 0) _exit(4);
    ar_slice_info open{};
    if (remote_archive_slice_last(a, &open, 1, 0) != 0 || open.committed) _exit(4);
    uint32_t next = open.number;
    for (int i = 0; i < kItems; ++i) {
      std::string key = ItemKey(next, i);
      std::string data = Content(next, i);
      ar_key k{key.data(), static_cast<uint32_t>(key.size()), 0};
      remote_item* item = nullptr;
      remote_stream* s = nullptr;
      if (remote_archive_item_add(a, &k, 0, &item) || remote_archive_item_get_write_stream(item, 0, &s)) _exit(5);
      // Unaligned pieces, so chunks are filled in several writes.
      for (size_t at = 0; at < data.size(); at += 300007)
        if (remote_archive_stream_write(s, at, data.data() + at, std::min<size_t>(300007, data.size() - at), 0))
          _exit(6);
      remote_archive_stream_close(s);
      if (remote_archive_item_complete(item)) _exit(7);
      remote_archive_item_close(item);
    }
    if (remote_archive_slice_finish_ex(a, 0) || remote_archive_commit(a)) _exit(8);
    if (write(fd, &next, sizeof next) != sizeof next) _exit(9);
    // Sometimes the handle is closed between slices, sometimes not.
    if (next % 3 == 0) {
      remote_archive_free(a);
      continue;
    }
    if (remote_archive_slice_create_ex(a, AR_SLICE_DIFF, AR_SLICE_DIFF, 0, 0)) _exit(10);
    std::string key = "partial/" + std::to_string(next);
    ar_key k{key.data(), static_cast<uint32_t>(key.size()), 0};
    remote_item* item = nullptr;
    remote_archive_item_add(a, &k, 0, &item);
    remote_archive_item_close(item);
    remote_archive_free(a);
  }
}

TEST(CrashTest, KilledWriterLeavesEveryCommittedSliceIntact) {
  TempDir dir;
  std::mt19937 rng(7);
  std::vector<uint32_t> committed;
  vqn_process* p = nullptr;
  vqn_process_alloc(&p);
  remote_dir* d = nullptr;
  ASSERT_EQ(remote_ar_io_open_local_dir(p, dir.Path().c_str(), &d), 0);
  const int rounds = 60;
  // The writer's life per round is random below a bound that grows while the
  // writer commits less than once in four rounds (slow builds, busy machines).
  int boundUs = 50000;
  for (int round = 0; round < rounds; ++round) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      Writer(dir.Path(), fds[1]);
    }
    close(fds[1]);
    std::this_thread::sleep_for(std::chrono::microseconds(2000 + rng() % boundUs));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer ended by itself with " << WEXITSTATUS(status);
    uint32_t number;
    while (read(fds[0], &number, sizeof number) == sizeof number) committed.push_back(number);
    close(fds[0]);
    if (committed.size() * 4 < static_cast<size_t>(round + 1) && boundUs < 4000000) boundUs = boundUs * 3 / 2;

    // The archive opens (as writer too) and every reported slice is there, whole.
    remote_archive* a = remote_archive_alloc(p);
    ASSERT_EQ(remote_archive_open(a, d, "crash.orkx", AR_MODE_APPEND), 0) << "round " << round;
    remote_archive_free(a);
    a = remote_archive_alloc(p);
    ASSERT_EQ(remote_archive_open(a, d, "crash.orkx", AR_MODE_READONLY), 0);
    // Checking every slice each round would cost too much: the newest ones
    // and a few older ones are read back.
    for (size_t i = 0; i < committed.size(); ++i) {
      if (i + 3 < committed.size() && rng() % 8) continue;
      uint32_t n = committed[i];
      for (int item = 0; item < kItems; ++item) {
        std::string key = ItemKey(n, item);
        ASSERT_EQ(EngineTest_Get(a, key, n), Content(n, item)) << key << " round " << round;
      }
    }
    remote_archive_free(a);
  }
  // The last check covers everything.
  remote_archive* a = remote_archive_alloc(p);
  ASSERT_EQ(remote_archive_open(a, d, "crash.orkx", AR_MODE_READONLY), 0);
  for (uint32_t n : committed)
    for (int item = 0; item < kItems; ++item)
      EXPECT_EQ(EngineTest_Get(a, "s" + std::to_string(n) + "/i" + std::to_string(item), n), Content(n, item));
  remote_archive_free(a);
  EXPECT_GE(committed.size(), 5u) << "the writer should commit now and then";
  std::printf("%zu slices committed in %d rounds\n", committed.size(), rounds);
  remote_dir_put(d);
  vqn_process_free(p);
}

}  // namespace
