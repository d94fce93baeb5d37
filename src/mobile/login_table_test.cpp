/*
 * Drives the table directly with fake sessions and hand-picked times, so no clock or waiting is
 * involved. The first test follows a login from filing to closing; the second runs the limit,
 * expiry and forgetting in one sequence, where each step relies on the logins left by the one
 * before.
 */
#include "mobile/login_table.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "mobile/login_session_manager_test_util.h"

namespace Http {
namespace {

using Testing::FakeSessionImpl;

std::shared_ptr<SessionImpl> MakeSession(std::uint8_t seed) {
  SessionParameters parameters;
  parameters.sessionGuid.bytes[15] = seed;
  return std::make_shared<FakeSessionImpl>(parameters);
}

TEST(LoginTableTest, LoginsAreFreshRandomValuesThatFindTheirSessionUntilTheyEnd) {
  LoginTable table(8);
  const auto alice = MakeSession(1);
  Common::Guid key;
  key.bytes[0] = 7;
  std::vector<LoginTable::Ended> ended;
  const std::string first = table.Open(key, alice, 10, ended);
  const std::string second = table.Open(key, alice, 10, ended);
  EXPECT_TRUE(ended.empty());
  EXPECT_NE(first, second);
  EXPECT_TRUE(Common::IsGuidString(first.c_str()));

  Common::Guid found;
  std::weak_ptr<SessionImpl> session;
  ASSERT_TRUE(table.Find(first, 11, found, session));
  EXPECT_EQ(found.bytes, key.bytes);
  EXPECT_EQ(session.lock(), alice);
  EXPECT_FALSE(table.Find("", 11, found, session));
  // The session's own id is no cookie and opens nothing.
  EXPECT_FALSE(table.Find(alice->GetId(), 11, found, session));

  EXPECT_TRUE(table.BindToken(first, "t1"));
  // Binding the same token again succeeds but adds nothing, so closing reports "t1" once.
  EXPECT_TRUE(table.BindToken(first, "t1"));
  // A well-formed GUID that was not handed out is refused like any other text.
  EXPECT_FALSE(table.BindToken("0A1B2C3D-0000-4000-8000-00000000000A", "t2"));
  LoginTable::Ended closed;
  ASSERT_TRUE(table.Close(first, closed));
  EXPECT_EQ(closed.tokens, std::vector<std::string>{"t1"});
  EXPECT_EQ(closed.session.lock(), alice);
  EXPECT_FALSE(table.Close(first, closed));
  EXPECT_FALSE(table.Find(first, 12, found, session));
  EXPECT_TRUE(table.Find(second, 12, found, session));
}

TEST(LoginTableTest, ExpiryLimitAndForgettingEndTheRightLogins) {
  LoginTable table(2);
  const auto alice = MakeSession(1);
  const auto bob = MakeSession(2);
  std::vector<LoginTable::Ended> ended;
  // All three logins carry an equal session key. The limit counts by session object, so bob's
  // login takes no place from alice's.
  const std::string a1 = table.Open(Common::Guid(), alice, 100, ended);
  const std::string a2 = table.Open(Common::Guid(), alice, 200, ended);
  const std::string b1 = table.Open(Common::Guid(), bob, 100, ended);
  ASSERT_TRUE(table.BindToken(a1, "a1-token"));
  Common::Guid key;
  std::weak_ptr<SessionImpl> session;
  ASSERT_TRUE(table.Find(a1, 300, key, session));  // a2 is now the least recently used
  // Alice is at the limit of 2 with a1 used at 300 and a2 at 200, so a2 goes and a1, a3 and b1
  // remain.
  const std::string a3 = table.Open(Common::Guid(), alice, 300, ended);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_FALSE(table.Find(a2, 300, key, session));
  EXPECT_EQ(table.GetCount(), 3u);

  // Unused since before the cutoff: b1 only (a1 and a3 were used at 300).
  const std::vector<LoginTable::Ended> idle = table.Expire(300);
  ASSERT_EQ(idle.size(), 1u);
  EXPECT_EQ(idle[0].session.lock(), bob);
  EXPECT_FALSE(table.Find(b1, 300, key, session));

  // Only a1 and a3 are left, both alice's, so the table ends empty.
  table.Forget(alice.get());
  EXPECT_EQ(table.GetCount(), 0u);
  EXPECT_FALSE(table.Find(a1, 300, key, session));
  EXPECT_FALSE(table.Find(a3, 300, key, session));
}

}  // namespace
}  // namespace Http
