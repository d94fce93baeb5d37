// Read snapshots held across calls, and the data version of a handle.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "platform/kelvet/kelvet_test_util.h"

namespace KelvetTest {
namespace {

constexpr uint32_t kNewest = 0xFFFFFFFF;

class ReadHoldTest : public EngineTest {
 protected:
  // A committed backup holding "k" = value.
  static void CommitValue(remote_archive* writer, const std::string& value) {
    CreateSlice(writer, AR_SLICE_FULL);
    Put(writer, "k", value);
    Commit(writer);
  }
};

// However a reader's holds were taken and ended, what is left lets the writer
// commit, and the reader then sees what was committed. A held snapshot that
// stayed open would keep the writer's commit waiting until it fails busy.
TEST_F(ReadHoldTest, EndedHoldsLetTheWriterCommitAndTheReaderSeeIt) {
  const struct Case {
    const char* name;
    std::function<void(remote_archive*)> holds;  // run on the reader before the writer commits
  } cases[] = {
      {"held, read and released",
       [](remote_archive* r) {
         ASSERT_EQ(remote_archive_read_hold(r), 0);
         EXPECT_EQ(Get(r, "k", kNewest), "one");
         ASSERT_EQ(remote_archive_read_release(r), 0);
       }},
      {"nested holds, read inside both, released in turn",
       [](remote_archive* r) {
         ASSERT_EQ(remote_archive_read_hold(r), 0);
         ASSERT_EQ(remote_archive_read_hold(r), 0);
         EXPECT_EQ(Get(r, "k", kNewest), "one");
         ASSERT_EQ(remote_archive_read_release(r), 0);
         EXPECT_EQ(Get(r, "k", kNewest), "one");
         ASSERT_EQ(remote_archive_read_release(r), 0);
       }},
      {"a release without a hold",
       [](remote_archive* r) {
         ASSERT_EQ(remote_archive_read_release(r), 0);
         EXPECT_EQ(Get(r, "k", kNewest), "one");
       }},
      {"still held, but another thread read since",
       [](remote_archive* r) {
         ASSERT_EQ(remote_archive_read_hold(r), 0);
         EXPECT_EQ(Get(r, "k", kNewest), "one");
         std::thread other([r] { EXPECT_EQ(Get(r, "k", kNewest), "one"); });
         other.join();
       }},
      {"held by another thread that read and ended",
       [](remote_archive* r) {
         std::thread other([r] {
           ASSERT_EQ(remote_archive_read_hold(r), 0);
           EXPECT_EQ(Get(r, "k", kNewest), "one");
           ASSERT_EQ(remote_archive_read_release(r), 0);
         });
         other.join();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto writer = Open(AR_MODE_APPEND, nullptr, (std::string(c.name) + ".orkx").c_str());
    CommitValue(*writer, "one");
    auto reader = Open(AR_MODE_READONLY, nullptr, (std::string(c.name) + ".orkx").c_str());
    c.holds(*reader);
    CommitValue(*writer, "two");
    EXPECT_EQ(Get(*reader, "k", kNewest), "two");
    // The holder's reads after the other handle's commit see it too.
    ASSERT_EQ(remote_archive_read_hold(*reader), 0);
    EXPECT_EQ(Get(*reader, "k", kNewest), "two");
    ASSERT_EQ(remote_archive_read_release(*reader), 0);
  }
}

// A writer's writes end its held snapshot: it writes, commits and reads its
// own changes under a hold as without one.
TEST_F(ReadHoldTest, AWriterWritesAndCommitsUnderItsHold) {
  auto writer = Open(AR_MODE_APPEND);
  ASSERT_EQ(remote_archive_read_hold(*writer), 0);
  CommitValue(*writer, "one");
  EXPECT_EQ(Get(*writer, "k", kNewest), "one");
  CommitValue(*writer, "two");
  EXPECT_EQ(Get(*writer, "k", kNewest), "two");
  ASSERT_EQ(remote_archive_slice_rm(*writer, 1), 0);  // a durable transaction of its own
  EXPECT_EQ(Get(*writer, "k", kNewest), "two");
  CreateSlice(*writer, AR_SLICE_FULL);  // the batch begins
  Put(*writer, "k", "three");
  EXPECT_EQ(Get(*writer, "k", kNewest), "three");
  ar_key k = Key("k");
  EXPECT_EQ(remote_archive_item_del(*writer, &k, 0), 0);
  EXPECT_EQ(Get(*writer, "k", kNewest), "<missing>");
  Commit(*writer);
  ASSERT_EQ(remote_archive_read_release(*writer), 0);
  auto reader = Open(AR_MODE_READONLY);
  EXPECT_EQ(Get(*reader, "k", kNewest), "<missing>");
}

// The data version moves with the commits of other handles only.
TEST_F(ReadHoldTest, TheDataVersionChangesWhenAnotherHandleCommits) {
  auto writer = Open(AR_MODE_APPEND);
  CommitValue(*writer, "one");
  auto reader = Open(AR_MODE_READONLY);
  const struct Case {
    const char* name;
    std::function<void()> action;
    bool changes;
  } cases[] = {
      {"nothing", [] {}, false},
      {"the handle's own reads", [&] { EXPECT_EQ(Get(*reader, "k", kNewest), "one"); }, false},
      {"a backup opened and written, not committed",
       [&] {
         CreateSlice(*writer, AR_SLICE_FULL);
         Put(*writer, "k", "draft");
       },
       false},
      {"that backup committed", [&] { Commit(*writer); }, true},
      {"a read under a hold", [&] {
         ASSERT_EQ(remote_archive_read_hold(*reader), 0);
         EXPECT_EQ(Get(*reader, "k", kNewest), "draft");
         ASSERT_EQ(remote_archive_read_release(*reader), 0);
       },
       false},
      {"another backup committed", [&] { CommitValue(*writer, "two"); }, true},
  };
  uint64_t version = 0;
  ASSERT_EQ(remote_archive_data_version(*reader, &version), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.action();
    uint64_t now = 0;
    ASSERT_EQ(remote_archive_data_version(*reader, &now), 0);
    EXPECT_EQ(now != version, c.changes);
    version = now;
  }
  EXPECT_EQ(remote_archive_data_version(*reader, nullptr), AR_ERR_INVALID);
}

}  // namespace
}  // namespace KelvetTest
