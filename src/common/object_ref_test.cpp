/*
 * Follows proxy references, misuse reports and the collector through an Owner that records every
 * callback as an event and reference pair. Comparing the whole list checks the order and also that
 * nothing extra was sent. Cases that depend on process exit or on the collector's one run take
 * place in child processes.
 */
#include "common/object_ref.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <utility>
#include <vector>

#include "common/common_test_util.h"

namespace Common {
namespace {

using Testing::AssertRecorder;

class CountedTarget : public RefTarget {
 public:
  explicit CountedTarget(int* destroyed) : destroyed_(destroyed) {}

 protected:
  void Destroy() override {
    // Counted before the base call, which deletes this object; the counter lives in the test and
    // outlasts it.
    ++*destroyed_;
    RefTarget::Destroy();
  }

 private:
  int* destroyed_;
};

struct Owner {
  std::vector<std::pair<int, ObjectRef*>> events;
};

void Record(void* owner, int event, ObjectRef* ref) { static_cast<Owner*>(owner)->events.push_back({event, ref}); }

TEST(ObjectRefTest, ProxyReferenceLearnsThatItsTargetIsGone) {
  int destroyed = 0;
  auto* target = new CountedTarget(&destroyed);
  Owner owner;
  ObjectRef first(target, kProxyRef, &owner, Record);
  ObjectRef second(target, kProxyRef, &owner, Record);
  EXPECT_TRUE(first.HasProxy());
  EXPECT_TRUE(ObjectRef::Check(&first));
  EXPECT_TRUE(owner.events.empty());

  // The target starts with count 1: this makes 2, the first Release 1 and the second 0, which
  // destroys it. The ObjectRefs do not add to that count, only to the proxy's.
  target->AddRef();
  target->Release();
  EXPECT_EQ(destroyed, 0);
  target->Release();
  EXPECT_EQ(destroyed, 1);
  // The proxy outlives the target while references hold it.
  EXPECT_FALSE(ObjectRef::Check(&first));
  EXPECT_FALSE(ObjectRef::Check(&second));
  EXPECT_EQ(owner.events,
            (std::vector<std::pair<int, ObjectRef*>>{{kRefTargetGone, &first}, {kRefTargetGone, &second}}));
}

TEST(ObjectRefTest, ResetDropsTheProxyAndTellsTheOwner) {
  int destroyed = 0;
  auto* target = new CountedTarget(&destroyed);
  Owner owner;
  ObjectRef ref(target, kProxyRef, &owner, Record);
  ObjectRef plain(target, 1, &owner, Record);  // other kinds hold no proxy
  EXPECT_FALSE(plain.HasProxy());
  ObjectRef::Reset(&ref);
  EXPECT_FALSE(ref.HasProxy());
  EXPECT_EQ(owner.events, (std::vector<std::pair<int, ObjectRef*>>{{kRefReset, &ref}}));
  // Reset has already dropped the reference's share, so the proxy now has only the target's own
  // and goes with it.
  target->Release();
  EXPECT_EQ(destroyed, 1);
}

TEST(ObjectRefTest, MisuseIsReported) {
  AssertRecorder recorder;
  ObjectRef::Reset(nullptr);
  EXPECT_FALSE(ObjectRef::Check(nullptr));
  ObjectRef orphan(nullptr, kProxyRef, nullptr, nullptr);
  // A missing proxy counts as a target that is gone, so Check tries to notify and reports the
  // missing callback as the third assertion.
  EXPECT_FALSE(ObjectRef::Check(&orphan));  // no proxy, no callback to tell
  EXPECT_EQ(AssertRecorder::Expressions(), (std::vector<std::string>{"ref != 0", "ref != 0", "Callback != 0"}));
}

TEST(ObjectRefTest, ExitWithTheFacilityUnusedDoesNothing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The pattern requires empty stderr, so the exit hooks must print nothing.
  EXPECT_EXIT(std::exit(0), ::testing::ExitedWithCode(0), "^$");
}

// Registers two references, runs the collector twice; true when each was
// released once, in order.
bool CollectorReleasesOnce() {
  Owner owner;
  // Null targets are enough here, as the collector passes the references on without using their
  // proxies.
  ObjectRef a(nullptr, 1, &owner, Record), b(nullptr, 1, &owner, Record);
  RefCollector::Register(&a, &owner, Record);
  RefCollector::Register(&b, &owner, Record);
  RefCollector::Run();
  RefCollector::Run();  // shut down: nothing more
  return owner.events == std::vector<std::pair<int, ObjectRef*>>{{kRefRelease, &a}, {kRefRelease, &b}};
}

TEST(ObjectRefTest, CollectorReleasesRegisteredReferencesOnce) {
  // The collector runs once per process, so the case runs in a child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // _Exit skips the atexit hooks, so the events come only from the explicit Run calls; the exit
  // code carries the result to the parent.
  EXPECT_EXIT(std::_Exit(CollectorReleasesOnce() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace Common
