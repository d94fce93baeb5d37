/*
 * Exercises the log, the counted allocations and the signal dispatch through their public
 * functions, against real files and a real signal. The log tests write into a fresh temporary
 * directory and then check which rotated files exist, what they hold or what their permissions
 * are. Log settings are global to the process, so these tests turn rotation and the log file off
 * again at the end. The signal test sends SIGUSR2 to its own process and waits for the handler's
 * count to change.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/vqn_io/vqn_io.h"

namespace {

// mkdtemp replaces the X's inside the string, so each call gives a new directory; the tests remove
// it as the parent of the returned path.
std::string TempPath(const char* name) {
  std::string pattern = (std::filesystem::temp_directory_path() / "vqn-XXXXXX").string();
  return std::string(::mkdtemp(pattern.data())) + "/" + name;
}

// A file that cannot be opened reads as an empty string.
std::string ReadGz(const std::string& path) {
  gzFile f = gzopen(path.c_str(), "rb");
  std::string out;
  char buf[4096];
  int n;
  while (f && (n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, n);
  if (f) gzclose(f);
  return out;
}

TEST(VqnLog, GzipLogRotatesAndHonoursTheLevel) {
  std::string path = TempPath("kelvet.log.gz");
  ASSERT_EQ(vqn_set_logfile(path.c_str()), 0);
  vqn_set_logrotate_filenum(3);
  vqn_set_logrotate_size(200);
  int saved = *vqn_log_lvl();
  *vqn_log_lvl() = VQN_LOG_NOTICE;
  vqn_log(VQN_LOG_INFO, "dropped %d", 1);
  vqn_log(VQN_LOG_ERROR, "kept %s", "first");
  EXPECT_NE(ReadGz(path).find("ERROR kept first"), std::string::npos);
  EXPECT_EQ(ReadGz(path).find("dropped"), std::string::npos);
  for (int i = 0; i < 20; ++i) vqn_log(VQN_LOG_ERROR, "line %02d with some text to fill the file", i);
  EXPECT_TRUE(std::filesystem::exists(path + ".1"));
  EXPECT_TRUE(std::filesystem::exists(path + ".2"));
  EXPECT_FALSE(std::filesystem::exists(path + ".3"));  // three files in all
  EXPECT_NE(ReadGz(path).find("line 19"), std::string::npos);
  *vqn_log_lvl() = saved;
  vqn_set_logrotate_size(0);
  ASSERT_EQ(vqn_set_logfile(nullptr), 0);
  std::filesystem::remove_all(std::filesystem::path(path).parent_path());
}

TEST(VqnLog, LogFilesAreKeptFromOtherUsers) {
  for (const char* name : {"kelvet.log", "kelvet.log.gz"}) {
    const std::string path = TempPath(name);
    std::ofstream(path + ".1") << "earlier\n";  // kept from an earlier run, world-readable
    std::filesystem::permissions(path + ".1", std::filesystem::perms(0644));
    std::filesystem::rename(path + ".1", path);
    ASSERT_EQ(vqn_set_logfile(path.c_str()), 0);
    vqn_set_logrotate_filenum(2);
    vqn_set_logrotate_size(100);
    // Two 71-byte records pass the limit of 100, so ten records rotate five times and path is
    // newly created by the last rotation.
    for (int i = 0; i < 10; ++i) vqn_log(VQN_LOG_ERROR, "line %02d with some text to fill the file", i);
    for (const std::string& file : {path, path + ".1"}) {
      EXPECT_EQ(std::filesystem::status(file).permissions(), std::filesystem::perms(0640)) << file;
    }
    vqn_set_logrotate_size(0);
    ASSERT_EQ(vqn_set_logfile(nullptr), 0);
    std::filesystem::remove_all(std::filesystem::path(path).parent_path());
  }
}

TEST(VqnMalloc, CountsLiveBlocksPerSite) {
  // Static because the registered list keeps pointing to the record after the test ends.
  static vqn_malloc_item site;
  vqn_malloc_item_init(&site, "here.cpp", 7);
  vqn_malloc_item_init(&site, "here.cpp", 7);  // once only
  void* a = __vqn_malloc(&site, 4, 8);
  void* b = __vqn_malloc(&site, 1, 3);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(static_cast<unsigned char*>(a)[31], 0);
  EXPECT_EQ(site.allocations, 2u);
  // 4 * 8 + 1 * 3 = 35; the header bytes are not counted.
  EXPECT_EQ(site.bytes, 35u);
  vqn_free(a);
  EXPECT_EQ(site.allocations, 1u);
  EXPECT_EQ(site.bytes, 3u);
  vqn_free(b);
  EXPECT_EQ(__vqn_malloc(&site, SIZE_MAX / 2, 4), nullptr);
  vqn_free(nullptr);
}

std::atomic<int> g_calls{0};
void OnSignal(vqn_process*) { ++g_calls; }

TEST(VqnSignal, HandlerRunsOnTheProcessThread) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR2);
  // Blocked before the signal thread is started, which inherits the mask. Unblocked, SIGUSR2 would
  // end the process by its default action instead of waiting for the signalfd.
  ASSERT_EQ(vqn_signal_block(&set), 0);
  vqn_process* p = nullptr;
  ASSERT_EQ(vqn_process_alloc(&p), 0);
  ASSERT_EQ(vqn_process_start(p, "qvj_kv_pool"), 0);
  EXPECT_STREQ(vqn_process_name(p), "qvj_kv_pool");
  EXPECT_EQ(vqn_signal_add_handler(p, &set, nullptr, 0), -5003);
  ASSERT_EQ(vqn_signal_add_handler(p, &set, OnSignal, 0), 0);
  ::kill(::getpid(), SIGUSR2);
  // The handler runs on another thread, so this polls for up to about a second.
  for (int i = 0; i < 500 && g_calls == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(g_calls, 1);
  vqn_co_bt(p);
  vqn_process_free(p);  // stops the thread
}

}  // namespace
