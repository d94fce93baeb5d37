/*
 * Tests the session table on a real event loop with real timers. Sessions get no archiver and an
 * empty item list, since these tests look only at filing, lookup, expiry and release and read no
 * ZIP data. Expiry is seen in two ways: a lookup that turns null, and the trace line the manager
 * writes as a timer fires, which tells an expired session from a removed one.
 */
#include "download/download_sessions_manager_impl.h"

#include <gtest/gtest.h>
#include <json/value.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "concurrency/event_loop.h"
#include "concurrency/tasks_test_util.h"
#include "download/download_session.h"
#include "http/archive_trace_test_util.h"
#include "http/archive_tracer.h"

namespace ArchiveServer {
namespace {

using namespace std::chrono_literals;
using AppBackup::Testing::Eventually;

class DownloadSessionsManagerTest : public ::testing::Test {
 protected:
  std::shared_ptr<DownloadSessionsManagerImpl> Make(std::chrono::nanoseconds expiry) {
    return std::make_shared<DownloadSessionsManagerImpl>(loop_, scheme_, expiry);
  }
  void Create(DownloadSessionsManager& manager, const std::string& id, const std::string& fileName = "archive") {
    manager.CreateNewDownloadSession(id, nullptr, std::make_shared<std::vector<std::string>>(), fileName, false, 0,
                                     tracer_);
  }
  // How many lines name the expiry of `id`.
  int ExpiryTraces(const std::string& id) {
    int count = 0;
    for (const auto& line : trace_.Lines(kArchiveTraceFacility)) {
      // The comparison adds 1 for a matching line and 0 otherwise; the id is part of the text, so
      // other sessions' expiries do not count.
      count += line.text.find("DownloadSessionsManager: Download session " + id + " has expired. Removing... ") !=
               std::string::npos;
    }
    return count;
  }

  // Declared first, so it is built before the loop and the tracer and destroyed after them.
  Testing::TraceRecorder trace_;
  const Json::Value scheme_ = Json::Value(Json::objectValue);
  const std::shared_ptr<Http::EventLoop> loop_ = std::make_shared<Http::EventLoop>();
  const std::shared_ptr<Tracer> tracer_ = CreateArchiveTracer("downloads");
};

TEST_F(DownloadSessionsManagerTest, FilesFindsAndRemovesSessionsById) {
  auto manager = Make(kDownloadSessionExpiry);
  Create(*manager, "A", "first");
  Create(*manager, "A", "second");  // an id already filed keeps its session
  Create(*manager, "B");
  ASSERT_NE(manager->GetDownloadSession("A"), nullptr);
  EXPECT_EQ(manager->GetDownloadSession("A")->GetId(), "A");
  EXPECT_EQ(manager->GetDownloadSession("A")->GetFileName(), "first");
  EXPECT_EQ(manager->GetDownloadSession("C"), nullptr);
  EXPECT_EQ(manager->GetDownloadSession(""), nullptr);

  // The second removal and the prolonging meet an id that is no longer filed; neither may fail or
  // bring the session back.
  manager->RemoveDownloadSession("A");
  manager->RemoveDownloadSession("A");
  manager->ProlongDownloadSession("A");
  EXPECT_EQ(manager->GetDownloadSession("A"), nullptr);
  EXPECT_NE(manager->GetDownloadSession("B"), nullptr);
  EXPECT_EQ(ExpiryTraces("A"), 0);
}

TEST_F(DownloadSessionsManagerTest, AnUnreadSessionExpiresOnceWhileAProlongedOneStays) {
  auto manager = Make(300ms);
  Create(*manager, "READ");
  Create(*manager, "IDLE");
  // Keep prolonging READ until IDLE, filed at the same time, has expired.
  EXPECT_TRUE(Eventually([&] {
    manager->ProlongDownloadSession("READ");
    // Polling does not keep IDLE alive, because a lookup does not restart the timer; only the
    // prolonging above does that, for READ.
    return manager->GetDownloadSession("IDLE") == nullptr;
  }));
  EXPECT_NE(manager->GetDownloadSession("READ"), nullptr);
  // Without reads it goes too.
  EXPECT_TRUE(Eventually([&] { return manager->GetDownloadSession("READ") == nullptr; }));
  manager->RemoveDownloadSession("IDLE");  // removing an expired id changes nothing
  // The expiry closure traces before it erases the entry, so once a lookup has returned null the
  // line is already recorded. A count of 1 also shows that the timer did not fire again.
  EXPECT_EQ(ExpiryTraces("IDLE"), 1);
  EXPECT_EQ(ExpiryTraces("READ"), 1);
}

TEST_F(DownloadSessionsManagerTest, ARemovedSessionNeverExpires) {
  auto manager = Make(50ms);
  Create(*manager, "REMOVED");
  // Takes the timer out along with the session, well before its 50 ms are over in a normal run.
  manager->RemoveDownloadSession("REMOVED");
  // Timers fire in deadline order: once the later session has expired, the
  // removed one's deadline has passed too.
  Create(*manager, "LATER");
  EXPECT_TRUE(Eventually([&] { return ExpiryTraces("LATER") == 1; }));
  EXPECT_EQ(ExpiryTraces("REMOVED"), 0);
}

TEST_F(DownloadSessionsManagerTest, ReleasingTheManagerReleasesItsSessionsAndTheLoop) {
  auto manager = Make(kDownloadSessionExpiry);
  Create(*manager, "FILED");
  Create(*manager, "HELD");
  // The temporary shared_ptr is gone after this statement, which leaves the table as the owner of
  // FILED; HELD below gets a second owner.
  std::weak_ptr<DownloadSession> filed = manager->GetDownloadSession("FILED");
  std::shared_ptr<DownloadSession> held = manager->GetDownloadSession("HELD");
  std::weak_ptr<DownloadSessionsManagerImpl> weakManager = manager;
  // The destructor waits until the loop has cleared the table, so the checks below need no
  // polling.
  manager.reset();
  // The sessions' callbacks do not keep the manager alive.
  EXPECT_TRUE(weakManager.expired());
  EXPECT_TRUE(filed.expired());
  // Only the fixture's pointer is left: HELD is still alive here, so this also shows that a
  // session does not hold the loop.
  EXPECT_EQ(loop_.use_count(), 1);
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(held->GetId(), "HELD");
}

// Six threads file 40 ids each, 240 in all, such as "3-17". No two threads share an id, so each
// can expect exact results from its own calls while the others change the same table.
TEST_F(DownloadSessionsManagerTest, ManyThreadsFileAndRemoveAtOnce) {
  auto manager = Make(kDownloadSessionExpiry);
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    // `t` is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        const std::string id = std::to_string(t) + "-" + std::to_string(i);
        Create(*manager, id);
        EXPECT_NE(manager->GetDownloadSession(id), nullptr);
        manager->ProlongDownloadSession(id);
        manager->RemoveDownloadSession(id);
        EXPECT_EQ(manager->GetDownloadSession(id), nullptr);
      }
    });
  }
  for (auto& thread : threads) thread.join();
}

TEST(DownloadSessionsManagerFactoryTest, MakesTheManagerOnTheLoop) {
  const Json::Value scheme(Json::objectValue);
  auto loop = std::make_shared<Http::EventLoop>();
  // This assignment also checks at compile time that the function fits the factory type, which
  // leaves no room for an expiry argument.
  DownloadSessionsManagerFactory factory = CreateDownloadSessionsManager;
  auto manager = factory(loop, scheme);
  ASSERT_NE(manager, nullptr);
  manager->CreateNewDownloadSession("X", nullptr, std::make_shared<std::vector<std::string>>(), "archive", false, 0,
                                    CreateArchiveTracer("downloads"));
  EXPECT_NE(manager->GetDownloadSession("X"), nullptr);
}

}  // namespace
}  // namespace ArchiveServer
