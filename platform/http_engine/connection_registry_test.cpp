/*
 * Checks the registry's linking and its listing against sets of addresses. The fake connection
 * unlinks itself in its destructor, so dropping its last reference drives the removal, and the
 * registry has to outlive every fake.
 */
#include "platform/http_engine/connection_registry.h"

#include <algorithm>
#include <memory>
#include <set>
#include <vector>

#include <gtest/gtest.h>

namespace {

using HttpEngine::ConnectionRegistry;

class FakeConnection final : public HttpEngine::Connection, public std::enable_shared_from_this<FakeConnection> {
 public:
  explicit FakeConnection(ConnectionRegistry& registry) : registry_(registry) {}
  ~FakeConnection() override { registry_.Remove(this); }
  void Abort() override {}
  void Expire(std::int64_t) override {}
  // Locking the weak reference gives null once the last owner is gone, where shared_from_this
  // would throw out of a noexcept function.
  std::shared_ptr<Connection> Share() noexcept override { return weak_from_this().lock(); }

 private:
  ConnectionRegistry& registry_;
};

std::set<const HttpEngine::Connection*> LiveSet(const ConnectionRegistry& registry) {
  std::set<const HttpEngine::Connection*> live;
  // The returned references live until the loop ends and drop with no shard locked; the set keeps
  // bare addresses for comparison only.
  for (const auto& connection : registry.Live()) live.insert(connection.get());
  return live;
}

// Many connections share each shard, so removing them in any order unlinks
// first, middle and last places of the shards' lists.
TEST(ConnectionRegistryTest, RemovalsInAnyOrderLeaveExactlyTheOthersLive) {
  for (const bool backwards : {false, true}) {
    SCOPED_TRACE(backwards ? "backwards" : "forwards");
    ConnectionRegistry registry;
    // Declared after the registry, so that it is destroyed first, while the destructors can still
    // call Remove.
    std::vector<std::shared_ptr<FakeConnection>> connections;
    // With 300 connections on 64 shards, at least one shard holds five or more, whatever the
    // addresses are.
    for (int i = 0; i < 300; ++i) {
      connections.push_back(std::make_shared<FakeConnection>(registry));
      registry.Add(connections.back().get());
    }
    // Raw pointers add no owner, so each reset below really destroys its connection.
    std::set<const HttpEngine::Connection*> expected;
    for (const auto& connection : connections) expected.insert(connection.get());
    ASSERT_EQ(LiveSet(registry), expected);

    // Every third one ends, then the rest one by one.
    for (std::size_t i = 0; i < connections.size(); i += 3) {
      expected.erase(connections[i].get());
      connections[i].reset();
    }
    EXPECT_EQ(LiveSet(registry), expected);
    if (backwards) std::reverse(connections.begin(), connections.end());
    for (auto& connection : connections) {
      // The first pass left 100 null entries (0, 3, up to 297), so 200 connections remain to be
      // removed here.
      if (!connection) continue;
      expected.erase(connection.get());
      connection.reset();
      ASSERT_EQ(LiveSet(registry), expected);
    }
    EXPECT_TRUE(registry.Live().empty());
  }
}

// A connection whose last reference has dropped is no longer handed out,
// even before its destructor unlinks it.
TEST(ConnectionRegistryTest, AConnectionWithoutReferencesIsNotHandedOut) {
  ConnectionRegistry registry;
  struct Unowned final : HttpEngine::Connection {
    void Abort() override {}
    void Expire(std::int64_t) override {}
    std::shared_ptr<Connection> Share() noexcept override { return nullptr; }
  } unowned;
  auto owned = std::make_shared<FakeConnection>(registry);
  registry.Add(&unowned);
  registry.Add(owned.get());
  EXPECT_EQ(LiveSet(registry), std::set<const HttpEngine::Connection*>{owned.get()});
  // This type has no destructor that unlinks it, so the test does.
  registry.Remove(&unowned);
}

}  // namespace
