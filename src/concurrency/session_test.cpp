/*
 * Checks a single session's ownership of its objects, then the manager's sharing, idle expiry,
 * explicit expiry and shut-down. Probe objects count their Close calls, which shows when a session
 * really lets go of them. The manager tests run on a clock they move by hand and read the captured
 * trace lines to see which path a call took. Because the expiry thread looks at the clock only
 * when it wakes, a test that moves the clock also releases a handle.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "common/error_test_util.h"
#include "common/secret_mask.h"
#include "common/utf8.h"
#include "concurrency/session_manager.h"
#include "concurrency/simple_session.h"
#include "concurrency/tasks_test_util.h"
#include "concurrency/trace_capture_test_util.h"

namespace Core::SessionsImpl {
namespace {

// Counts its closes in a counter it does not own, which must live until the object has been
// closed.
class Probe : public Sessions::SessionObject {
 public:
  explicit Probe(std::atomic<int>* closes) : closes_(closes) {}
  void Close() override { ++*closes_; }

 private:
  std::atomic<int>* closes_;
};

// Different seeds give different ids: seed 2 sets Data1 to 0x1002 and the last byte to 2.
Common::Guid MakeGuid(std::uint8_t seed) {
  Common::Guid guid;
  guid.SetData1(0x1000u + seed);
  guid.bytes[15] = seed;
  return guid;
}

using Common::Testing::ErrorText;

// The counter tells the four endings apart: 1 after the refused duplicate, 2 after the deleted
// object's last reference, 3 after closing the session, 4 after a put into the closed session.
TEST(SimpleSessionTest, ObjectsAreOwnedAndClosedOnce) {
  SimpleSession session(7, MakeGuid(1));
  std::atomic<int> closes{0};
  EXPECT_EQ(session.PutObject("null", nullptr).GetCode(), kErrorSessionNullObject);
  EXPECT_TRUE(session.PutObject("a", std::make_unique<Probe>(&closes)).IsSuccess());
  Common::Error duplicate = session.PutObject("a", std::make_unique<Probe>(&closes));
  EXPECT_EQ(duplicate.GetCode(), kErrorSessionObjectExists);
  EXPECT_EQ(ErrorText(duplicate), "Sessions: Object 'a' already exists.");
  EXPECT_EQ(duplicate.GetNumberField("TraceLevel"), 1u);
  // The error's location is pinned too, function and line, so a change to either shows up here.
  EXPECT_STREQ(duplicate.GetLocation().function, "PutObject");
  EXPECT_EQ(duplicate.GetLocation().line, 76u);
  EXPECT_EQ(closes.load(), 1);  // the refused object, at once

  Common::Error missing = session.DeleteObject("b");
  EXPECT_EQ(missing.GetCode(), kErrorSessionObjectMissing);
  EXPECT_EQ(ErrorText(missing), "Sessions: Object 'b' does not exist.");

  auto held = session.GetObject("a");
  ASSERT_NE(held, nullptr);
  EXPECT_TRUE(session.DeleteObject("a").IsSuccess());
  EXPECT_EQ(session.GetObject("a"), nullptr);
  EXPECT_EQ(closes.load(), 1);  // still held by a caller
  held.reset();
  EXPECT_EQ(closes.load(), 2);

  EXPECT_TRUE(session.PutObject("c", std::make_unique<Probe>(&closes)).IsSuccess());
  session.Close();
  EXPECT_EQ(closes.load(), 3);
  // A second Close must not close the objects again, so the count stays at 3.
  session.Close();
  EXPECT_EQ(closes.load(), 3);
  EXPECT_EQ(session.GetObject("c"), nullptr);
  EXPECT_EQ(session.PutObject("d", std::make_unique<Probe>(&closes)).GetCode(), kErrorSessionClosed);
  EXPECT_EQ(closes.load(), 4);
  EXPECT_EQ(session.DeleteObject("c").GetCode(), kErrorSessionClosed);
}

class SessionManagerTest : public ::testing::Test {
 protected:
  // A clock the test moves; the expiry thread looks at it when woken.
  std::atomic<std::int64_t> now{1000};
  SessionManager::Clock clock = [this] { return now.load(); };
  AppBackup::Testing::TraceCapture trace;

  std::vector<std::string> SessionTraces() {
    std::vector<std::string> lines;
    for (const auto& text : trace.Texts()) lines.push_back(Common::ConvertToUtf8(text.text));
    return lines;
  }
};

TEST_F(SessionManagerTest, OpenSharesTheLiveProxyAndRevivesAnIdleSession) {
  // With the clock fixed at 1000 the session would be due at 19000, so the expiry thread cannot
  // remove it during the test.
  SessionManager manager(18000, clock);
  const Common::Guid id = MakeGuid(2);
  auto first = manager.Open(ERROR_LOCATION_AT("Open", 1), id);
  auto second = manager.Open(ERROR_LOCATION_AT("Open", 2), id);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, second);
  // The first reset leaves the shared proxy alive through the second handle, so the two resets
  // make one release line, the third in the list.
  first.reset();
  second.reset();
  auto revived = manager.Get(ERROR_LOCATION_AT("Get", 3), id);
  ASSERT_NE(revived, nullptr);
  auto lines = SessionTraces();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_NE(lines[0].find("SessionManagement: open-as-new:"), std::string::npos);
  EXPECT_NE(lines[0].find("idx=1-1"), std::string::npos);
  EXPECT_NE(lines[1].find("open-from-active"), std::string::npos);
  EXPECT_NE(lines[1].find("idx=1-1"), std::string::npos);
  EXPECT_NE(lines[2].find("release-proxy"), std::string::npos);
  EXPECT_NE(lines[3].find("get-from-raw"), std::string::npos);
  // Still session 1, now with its second proxy: the idle session was taken up again, not created
  // anew.
  EXPECT_NE(lines[3].find("idx=1-2"), std::string::npos);
  // Session ids are credentials: traced masked, never whole.
  EXPECT_NE(lines[3].find("id=" + Common::MaskSecret(Common::GuidToString(id)) + ","), std::string::npos);
  for (const auto& line : lines) EXPECT_EQ(line.find(Common::GuidToString(id)), std::string::npos) << line;
}

// Each kind of line, whole: tags in hexadecimal as printf's "0x%llx", the
// masked id, the session's index and proxy number.
TEST_F(SessionManagerTest, EachKindOfLineHasItsWholeText) {
  // Formats through snprintf, so the expected tags do not depend on the code under test.
  const auto hex = [](std::uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return std::string(text);
  };
  const Common::Guid id = MakeGuid(6);
  const std::string masked = Common::MaskSecret(Common::GuidToString(id));
  const Common::ErrorLocation open = ERROR_LOCATION_AT("Open", 1);
  const Common::ErrorLocation get = ERROR_LOCATION_AT("Get", 2);
  const Common::ErrorLocation expire = ERROR_LOCATION_AT("Expire", 3);
  {
    SessionManager manager(10, clock);
    manager.Open(open, id).reset();
    manager.Get(get, id).reset();
    // The first call finds no live handle and removes the session in place; the second finds no
    // session.
    manager.Expire(expire, id);
    manager.Expire(expire, id);
  }
  const std::string prefix = "SessionManagement: ";
  // Compared after the manager is gone, so this also shows that shutting down with empty tables
  // adds no line. The alloc tag stays that of the Open that created the session, even on the proxy
  // made by Get.
  EXPECT_EQ(SessionTraces(),
            (std::vector<std::string>{
                prefix + "open-as-new: tag=" + hex(open.id) + ", id=" + masked + ", idx=1-1, alloc=" + hex(open.id),
                prefix + "release-proxy: id=" + masked + ", idx=1-1, alloc=" + hex(open.id),
                prefix + "get-from-raw: tag=" + hex(get.id) + ", id=" + masked + ", idx=1-2, alloc=" + hex(open.id),
                prefix + "release-proxy: id=" + masked + ", idx=1-2, alloc=" + hex(open.id),
                prefix + "expiration: in-place: tag=" + hex(expire.id) + ", id=" + masked,
                prefix + "shutdown-and-delete: id=" + masked + ", alloc=" + hex(open.id),
                prefix + "expiration: skipped-no-session: tag=" + hex(expire.id) + ", id=" + masked,
            }));
}

TEST_F(SessionManagerTest, GetNeverCreates) {
  SessionManager manager(10, clock);
  EXPECT_EQ(manager.Get(ERROR_LOCATION_AT("Get", 1), MakeGuid(3)), nullptr);
  auto lines = SessionTraces();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("SessionManagement: get-as-none: tag=0x"), std::string::npos);
  // Without a session, the index, the proxy number and the creation tag are all traced as 0.
  EXPECT_NE(lines[0].find("idx=0-0, alloc=0x0"), std::string::npos);
}

TEST_F(SessionManagerTest, IdleSessionExpiresAfterItsIdleTimeAndNotBefore) {
  SessionManager manager(10, clock);
  std::atomic<int> closes{0};
  const Common::Guid id = MakeGuid(4);
  {
    auto session = manager.Open(ERROR_LOCATION_AT("Open", 1), id);
    ASSERT_TRUE(session->PutObject("state", std::make_unique<Probe>(&closes)).IsSuccess());
  }  // released at 1000: due at 1010
  const Common::Guid other = MakeGuid(5);
  // One second before the deadline. The release below comes at a new clock value, so it wakes the
  // thread, which must find the first session not yet due.
  now = 1009;
  manager.Open(ERROR_LOCATION_AT("Open", 2), other).reset();  // a release wakes the expiry thread
  // Gives the woken thread time to run, since a session closed too early would otherwise go
  // unnoticed.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(closes.load(), 0);
  now = 1010;
  // Opening the other session again takes it off the idle list, and this release makes it due at
  // 1020, so only the first session expires now.
  manager.Open(ERROR_LOCATION_AT("Open", 3), other).reset();
  EXPECT_TRUE(AppBackup::Testing::Eventually([&] { return closes.load() == 1; }));  // its objects are released on close
  EXPECT_EQ(manager.Get(ERROR_LOCATION_AT("Get", 4), id), nullptr);
  // The deleter traces before it closes the session, so the line is already there once the count
  // has reached 1.
  bool deleted = false;
  for (const auto& line : SessionTraces()) {
    deleted |=
        line.find("shutdown-and-delete: id=" + Common::MaskSecret(Common::GuidToString(id))) != std::string::npos;
    EXPECT_EQ(line.find(Common::GuidToString(id)), std::string::npos) << line;
  }
  EXPECT_TRUE(deleted);
}

TEST_F(SessionManagerTest, ExpireNowOrAtTheLastRelease) {
  SessionManager manager(18000, clock);
  std::atomic<int> closes{0};
  const Common::Guid active = MakeGuid(6);
  const Common::Guid idle = MakeGuid(7);
  auto held = manager.Open(ERROR_LOCATION_AT("Open", 1), active);
  ASSERT_TRUE(held->PutObject("x", std::make_unique<Probe>(&closes)).IsSuccess());
  // The temporary handle goes at the end of the statement, which leaves this session idle with its
  // object still open.
  ASSERT_TRUE(
      manager.Open(ERROR_LOCATION_AT("Open", 2), idle)->PutObject("y", std::make_unique<Probe>(&closes)).IsSuccess());
  manager.Expire(ERROR_LOCATION_AT("Expire", 3), active);
  // A scheduled expiry does not block Get: it returns the same proxy, and the session goes only
  // with the last handle.
  EXPECT_EQ(manager.Get(ERROR_LOCATION_AT("Get", 4), active), held);  // still working
  manager.Expire(ERROR_LOCATION_AT("Expire", 5), idle);
  EXPECT_EQ(closes.load(), 1);  // in place
  manager.Expire(ERROR_LOCATION_AT("Expire", 6), MakeGuid(8));
  // The last release removes the marked session in this thread, so the count can be checked
  // without waiting for the expiry thread.
  held.reset();
  EXPECT_EQ(closes.load(), 2);  // removed without an idle period
  EXPECT_EQ(manager.Get(ERROR_LOCATION_AT("Get", 7), active), nullptr);
  std::vector<std::string> words;
  for (const auto& line : SessionTraces()) {
    // The word starts after "SessionManagement: " (19 characters) and "expiration: " (12), at 31,
    // and ends before the next colon; for "scheduled" that colon is at 40, giving 9 characters.
    if (line.find("expiration: ") != std::string::npos) words.push_back(line.substr(31, line.find(':', 31) - 31));
  }
  EXPECT_EQ(words, (std::vector<std::string>{"scheduled", "in-place", "skipped-no-session"}));
}

TEST_F(SessionManagerTest, ShutdownClosesSessionsAndDetachesHeldProxies) {
  std::atomic<int> closes{0};
  std::shared_ptr<Sessions::Session> held;
  {
    // The inner scope ends the manager while one session is still held and the other is idle; both
    // must be closed.
    SessionManager manager(18000, clock);
    held = manager.Open(ERROR_LOCATION_AT("Open", 1), MakeGuid(9));
    ASSERT_TRUE(held->PutObject("a", std::make_unique<Probe>(&closes)).IsSuccess());
    ASSERT_TRUE(manager.Open(ERROR_LOCATION_AT("Open", 2), MakeGuid(10))
                    ->PutObject("b", std::make_unique<Probe>(&closes))
                    .IsSuccess());
  }
  EXPECT_EQ(closes.load(), 2);
  // The held handle still reaches its session, now closed, which refuses the new object and closes
  // it at once; that is the third close.
  EXPECT_EQ(held->PutObject("c", std::make_unique<Probe>(&closes)).GetCode(), kErrorSessionClosed);
  held.reset();  // does not touch the manager
  EXPECT_EQ(closes.load(), 3);
}

}  // namespace
}  // namespace Core::SessionsImpl
