#include "platform/kelvet/idle_connections.h"

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "platform/kelvet/kelvet_test_util.h"

using namespace KelvetTest;

namespace {

class IdleConnectionsTest : public EngineTest {
 protected:
  std::string PathOf(const char* name = "a.orkx") const { return dir_.Path() + "/" + name; }
  size_t Kept(const char* name = "a.orkx") const { return Kelvet::IdleConnections::Count(PathOf(name)); }

  // A committed backup holding key = value, written by a handle that is
  // closed; its connection is kept unless `forget`.
  void WriteCommitted(const std::string& value, bool forget = true, const std::string& key = "k") {
    {
      auto writer = Open(AR_MODE_APPEND);
      CreateSlice(*writer, AR_SLICE_FULL);
      Put(*writer, key, value);
      Commit(*writer);
    }
    if (forget) Kelvet::IdleConnections::Forget(PathOf());
  }

  // The descriptors of this process open on `path`.
  static size_t DescriptorsOn(const std::string& path) {
    size_t count = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
      std::error_code gone;
      if (std::filesystem::read_symlink(entry.path(), gone) == path) ++count;
    }
    return count;
  }
};

TEST_F(IdleConnectionsTest, AClosedHandlesConnectionServesTheNextOpenOfItsFileTheSameWay) {
  struct Case {
    int first, second;
    bool reused;
  };
  const Case cases[] = {
      {AR_MODE_APPEND, AR_MODE_APPEND, true},     {AR_MODE_APPEND, AR_MODE_REWRITE, true},
      {AR_MODE_READONLY, AR_MODE_READONLY, true}, {AR_MODE_READONLY, AR_MODE_APPEND, false},
      {AR_MODE_APPEND, AR_MODE_READONLY, false},
  };
  WriteCommitted("v");
  for (const Case& c : cases) {
    Open(c.first);
    ASSERT_EQ(Kept(), 1u) << c.first << " then " << c.second;
    {
      auto second = Open(c.second);
      EXPECT_EQ(Kept(), c.reused ? 0u : 1u) << c.first << " then " << c.second;
      EXPECT_EQ(EngineTest_Get(*second, "k", 1), "v");
    }
    Kelvet::IdleConnections::Forget(PathOf());
  }
}

// The kept connection still has the deleted file open; a reader of the new
// file at the same path must not read the old one through it.
TEST_F(IdleConnectionsTest, AFileMadeAnewAtThePathIsNotReadThroughTheOldFilesConnection) {
  WriteCommitted("old");
  Open(AR_MODE_READONLY);
  ASSERT_EQ(Kept(), 1u);
  for (const char* suffix : {"", "-data", "-journal", ".lock"}) std::filesystem::remove(PathOf() + suffix);
  WriteCommitted("new", false, "other");
  auto reader = Open(AR_MODE_READONLY);
  EXPECT_EQ(EngineTest_Get(*reader, "other", 1), "new");
  EXPECT_EQ(EngineTest_Get(*reader, "k", 1), "<missing>");
}

TEST_F(IdleConnectionsTest, AKeptConnectionSeesWhatOthersCommittedMeanwhile) {
  WriteCommitted("first");
  Open(AR_MODE_READONLY);
  ASSERT_EQ(Kept(), 1u);
  {
    auto writer = Open(AR_MODE_APPEND);
    CreateSlice(*writer, AR_SLICE_DIFF);
    Put(*writer, "k", "second");
    Commit(*writer);
  }
  auto reader = Open(AR_MODE_READONLY);
  EXPECT_EQ(Kept(), 1u) << "the reader took its kept connection, the writer's stays";
  EXPECT_EQ(EngineTest_Get(*reader, "k", 2), "second");
  EXPECT_EQ(EngineTest_Get(*reader, "k", 1), "first");
}

TEST_F(IdleConnectionsTest, DeletingAnArchiveClosesItsKeptConnections) {
  WriteCommitted("v");
  Open(AR_MODE_READONLY);
  Open(AR_MODE_APPEND);
  ASSERT_EQ(Kept(), 2u);
  ASSERT_EQ(remote_archive_delete(rdir_, "a.orkx"), 0);
  EXPECT_EQ(Kept(), 0u);
}

TEST_F(IdleConnectionsTest, AtMostTheBoundIsKeptAndTheNewestStay) {
  const size_t archives = Kelvet::IdleConnections::kMaxIdle + 8;
  std::vector<std::string> names;
  for (size_t i = 0; i < archives; ++i) {
    names.push_back("n" + std::to_string(i) + ".orkx");
    Open(AR_MODE_APPEND, nullptr, names.back().c_str());
  }
  size_t kept = 0;
  for (const std::string& name : names) kept += Kept(name.c_str());
  EXPECT_EQ(kept, Kelvet::IdleConnections::kMaxIdle);
  EXPECT_EQ(Kept(names.back().c_str()), 1u);
  EXPECT_EQ(Kept(names.front().c_str()), 0u);
}

// A forked child lets its parent's kept connections go unused (and unclosed:
// closing them would drop the child's own locks on their files).
TEST_F(IdleConnectionsTest, AForkedChildOpensAConnectionOfItsOwn) {
  WriteCommitted("v");
  Open(AR_MODE_READONLY);
  ASSERT_EQ(Kept(), 1u);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The parent's connection keeps the descriptors it had; the child's own
    // connection opens its own.
    const size_t inherited = DescriptorsOn(PathOf());
    ArchiveHandle reader(process_);
    if (remote_archive_open(reader, rdir_, "a.orkx", AR_MODE_READONLY) != 0) _exit(2);
    if (Kept() != 0) _exit(3);
    if (DescriptorsOn(PathOf()) <= inherited) _exit(5);
    ar_key k = Key("k");
    remote_item* item = nullptr;
    if (remote_archive_item_query(reader, &k, 1, &item) != 0) _exit(4);
    remote_archive_item_close(item);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(Kept(), 1u) << "the parent's kept connection is still there";
}

}  // namespace
