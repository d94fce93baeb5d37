// A writer fills a small file system until the engine answers "no space",
// then removes a slice and goes on: nothing committed is lost and the archive
// stays consistent. The file system is a 6 MiB tmpfs mounted in a private
// mount namespace; where mounting is not allowed, a 6 MiB file size limit
// (RLIMIT_FSIZE) stands in for it.
#include <sched.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "platform/kelvet/kelvet_test_util.h"

using namespace KelvetTest;

namespace {

constexpr int kCannotMount = 77;
constexpr uint64_t kLimit = 6 << 20;

#define REQUIRE(cond, code)                                                               \
  do {                                                                                    \
    if (!(cond)) {                                                                        \
      std::fprintf(stderr, "full disk scenario: %s failed (line %d)\n", #cond, __LINE__); \
      _exit(code);                                                                        \
    }                                                                                     \
  } while (0)

int CommitSlice(remote_archive* a) {
  int rc = remote_archive_slice_finish_ex(a, 0);
  return rc ? rc : remote_archive_commit(a);
}

// The scenario, in a child process; its exit status tells the parent.
[[noreturn]] void Scenario(const std::string& dir) {
  vqn_process* p = nullptr;
  vqn_process_alloc(&p);
  remote_dir* d = nullptr;
  REQUIRE(remote_ar_io_open_local_dir(p, dir.c_str(), &d) == 0, 2);
  remote_archive* a = remote_archive_alloc(p);
  REQUIRE(remote_archive_open(a, d, "f.orkx", AR_MODE_APPEND) == 0, 3);
  const std::string big(2 << 20, 'B'), small = "small and committed";
  REQUIRE(remote_archive_slice_create_ex(a, AR_SLICE_FULL, AR_SLICE_FULL, 0, 0) == 0, 4);
  REQUIRE(EngineTest_Put(a, "old/big", big) == 0, 4);
  REQUIRE(CommitSlice(a) == 0, 4);
  REQUIRE(remote_archive_slice_create_ex(a, AR_SLICE_FULL, AR_SLICE_FULL, 0, 0) == 0, 5);
  REQUIRE(EngineTest_Put(a, "keep/small", small) == 0, 5);
  REQUIRE(CommitSlice(a) == 0, 5);

  // Fill until the engine says there is no space.
  REQUIRE(remote_archive_slice_create_ex(a, AR_SLICE_DIFF, AR_SLICE_DIFF, 0, 0) == 0, 6);
  int rc = 0;
  for (int i = 0; i < 64 && rc == 0; ++i) {
    rc = EngineTest_Put(a, "fill/" + std::to_string(i), std::string(512 << 10, static_cast<char>('a' + i % 26)));
    if (rc == 0 && i % 4 == 3) rc = CommitSlice(a) ?: remote_archive_slice_create_ex(a, 2, 2, 0, 0);
  }
  if (rc != AR_ERR_NO_SPACE) std::fprintf(stderr, "filling ended with %d\n", rc);
  REQUIRE(rc == AR_ERR_NO_SPACE, 7);

  // The handle may refuse further writes after a lost batch: reopen it.
  remote_archive_free(a);
  a = remote_archive_alloc(p);
  REQUIRE(remote_archive_open(a, d, "f.orkx", AR_MODE_APPEND) == 0, 8);
  // Remove the old slice, then go on.
  rc = remote_archive_slice_rm(a, 1);
  if (rc) std::fprintf(stderr, "slice removal ended with %d\n", rc);
  REQUIRE(rc == 0, 9);
  REQUIRE(remote_archive_slice_create_ex(a, AR_SLICE_DIFF, AR_SLICE_DIFF, 0, 0) == 0, 10);
  const std::string after(300 << 10, 'Z');
  REQUIRE(EngineTest_Put(a, "after/x", after) == 0, 10);
  REQUIRE(CommitSlice(a) == 0, 10);
  remote_archive_free(a);

  // Everything committed reads back; the file passes SQLite's own check.
  a = remote_archive_alloc(p);
  REQUIRE(remote_archive_open(a, d, "f.orkx", AR_MODE_READONLY) == 0, 11);
  REQUIRE(EngineTest_Get(a, "keep/small", 2) == small, 12);
  REQUIRE(EngineTest_Get(a, "after/x", UINT32_MAX) == after, 12);
  REQUIRE(EngineTest_Get(a, "old/big", 2) == "<missing>", 12);
  remote_archive_free(a);
  sqlite3* db = nullptr;
  REQUIRE(sqlite3_open_v2((dir + "/f.orkx").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK, 13);
  sqlite3_stmt* st = nullptr;
  REQUIRE(sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr) == SQLITE_OK, 13);
  REQUIRE(sqlite3_step(st) == SQLITE_ROW, 13);
  REQUIRE(std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))) == "ok", 13);
  sqlite3_finalize(st);
  sqlite3_close(db);
  remote_dir_put(d);
  vqn_process_free(p);
  _exit(0);
}

int RunChild(const std::string& dir, bool mountTmpfs) {
  pid_t pid = fork();
  if (pid == 0) {
    if (mountTmpfs) {
      if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          mount("tmpfs", dir.c_str(), "tmpfs", 0, ("size=" + std::to_string(kLimit)).c_str()) != 0)
        _exit(kCannotMount);
    } else {
      rlimit limit{kLimit, kLimit};
      signal(SIGXFSZ, SIG_IGN);  // writes past the limit fail with EFBIG instead
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(kCannotMount);
    }
    Scenario(dir);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(FullDiskTest, NoSpaceThenRemoveAndGoOn) {
  TempDir dir;
  std::string mnt = dir.Path() + "/small";
  std::filesystem::create_directory(mnt);
  int status = RunChild(mnt, true);
  if (status == kCannotMount) {
    std::printf("tmpfs cannot be mounted here: a 6 MiB RLIMIT_FSIZE stands in for the small file system\n");
    status = RunChild(mnt, false);
  } else {
    std::printf("ran on a 6 MiB tmpfs in a private mount namespace\n");
  }
  EXPECT_EQ(status, 0);
}

TEST(FullDiskTest, FileSizeLimitAlsoGivesNoSpace) {
  TempDir dir;
  EXPECT_EQ(RunChild(dir.Path(), false), 0);
}

}  // namespace
