/*
 * Checks the table against a clock that is a plain variable, so lifetimes are tested to the second
 * without waiting. A test files entries, sets the clock, fires the timers then due and looks at
 * the outcome through Get, Prolong and the scheduler's next deadline. The lifetime cases run on a
 * scheduler and table of their own, while the other tests share the fixture's pair, which starts
 * at second 0.
 */
#include "mobile/archive_password_table.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace Http {
namespace {

using std::chrono::seconds;
using TimePoint = ArchiveServer::GenericEventScheduler::TimePoint;

const Common::UString kArchive = u"Photos";

// A table on a scheduler whose clock only moves when the test says so.
class ArchivePasswordTableTest : public ::testing::Test {
 protected:
  // Moves the clock to `at` seconds after the start and fires what is due.
  void AdvanceTo(int at) {
    // The clock moves first, because the scheduler reads it through now_. Firing repeats until
    // nothing is due, since several entries may end at the same second.
    now_ = TimePoint{} + seconds(at);
    while (scheduler_.FireNext(now_)) {
    }
  }

  static ArchivePasswordInformation Info(const std::string& libraryId, const Common::UString& password) {
    return ArchivePasswordInformation{libraryId, password};
  }

  TimePoint now_{};
  // The order of these members matters: the scheduler reads now_, and the table's timers refer to
  // the scheduler. Members are destroyed in reverse, so the table cancels its timers while the
  // scheduler still exists.
  ArchiveServer::GenericEventScheduler scheduler_{[this] { return now_; }};
  ArchivePasswordTable table_{scheduler_, kArchivePasswordLifetime};
};

// One operation at an absolute second of the case's clock, not a delay after the previous step.
// Only Add uses the password.
struct Step {
  enum Kind { Add, Prolong, Remove } kind;
  int at;  // seconds
  Common::UString password;
};

struct LifeCase {
  const char* name;
  std::vector<Step> steps;
  // The last second the password "id" is still stored, and its password then.
  int lastAlive;
  Common::UString password;
};

TEST_F(ArchivePasswordTableTest, APasswordLivesSixHundredSecondsAfterItWasStoredOrLastUsed) {
  // The last second alive is the last start plus 600, minus 1. For "prolonged twice", the step at
  // 100 moves the end from 600 to 700, so the entry is still there at 650; that step moves the end
  // to 1250, and 1249 is the last second.
  const std::vector<LifeCase> cases = {
      {"stored once", {{Step::Add, 0, u"a"}}, 599, u"a"},
      {"prolonged at 500", {{Step::Add, 0, u"a"}, {Step::Prolong, 500, u""}}, 1099, u"a"},
      {"prolonged twice", {{Step::Add, 0, u"a"}, {Step::Prolong, 100, u""}, {Step::Prolong, 650, u""}}, 1249, u"a"},
      {"replaced at 300", {{Step::Add, 0, u"a"}, {Step::Add, 300, u"b"}}, 899, u"b"},
      {"removed and stored again", {{Step::Add, 0, u"a"}, {Step::Remove, 100, u""}, {Step::Add, 200, u"c"}}, 799, u"c"},
  };
  for (const LifeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh scheduler and table for each case keep entries from carrying over. The clock is
    // shared, and the first step, at second 0, sets it back before anything is filed.
    ArchiveServer::GenericEventScheduler scheduler([this] { return now_; });
    ArchivePasswordTable table(scheduler, kArchivePasswordLifetime);
    auto advance = [&](int at) {
      now_ = TimePoint{} + seconds(at);
      while (scheduler.FireNext(now_)) {
      }
    };
    for (const Step& step : c.steps) {
      advance(step.at);
      switch (step.kind) {
        case Step::Add: table.Add(kArchive, "id", Info("lib", step.password)); break;
        // Fails the case at once if the entry has already expired, since the expected times below
        // would then mean nothing.
        case Step::Prolong: ASSERT_TRUE(table.Prolong(kArchive, "id")); break;
        case Step::Remove: table.Remove(kArchive, "id"); break;
      }
    }
    advance(c.lastAlive);
    const ArchivePasswords alive = table.Get(kArchive);
    ASSERT_EQ(alive.size(), 1u);
    EXPECT_EQ(alive.at("id").Password, c.password);
    // The timer is due at exactly this second, so the entry must be gone when the clock reaches
    // its end, not one second after it.
    advance(c.lastAlive + 1);
    EXPECT_TRUE(table.Get(kArchive).empty());
    EXPECT_FALSE(table.Prolong(kArchive, "id"));
  }
}

// An entry that the keep-alive hook keeps outlives its life, its timer
// stopped, until a Prolong starts it anew; one the hook lets go goes.
TEST_F(ArchivePasswordTableTest, AnEntryTheHookKeepsLivesOnUntilItIsProlonged) {
  bool keep = true;
  std::vector<std::string> asked;
  // The hook holds `keep` by reference, so changing the variable later changes its answer. The
  // recorded text shows that the tag given to Add comes back with the id.
  table_.SetKeepAlive([&](const Common::UString&, const std::string& passwordId, std::uint64_t tag) {
    asked.push_back(passwordId + "/" + std::to_string(tag));
    return keep;
  });
  table_.Add(kArchive, "id", Info("lib", u"pw"), nullptr, 7);
  AdvanceTo(600);
  EXPECT_EQ(asked, std::vector<std::string>{"id/7"});
  EXPECT_EQ(table_.Get(kArchive).size(), 1u);
  AdvanceTo(5000);
  EXPECT_EQ(asked.size(), 1u);  // not asked again: its timer stopped
  // The new life counts from the clock's present 5000, not from the old end at 600, so it is over
  // at 5600.
  EXPECT_TRUE(table_.Prolong(kArchive, "id"));
  keep = false;
  AdvanceTo(5599);
  EXPECT_EQ(table_.Get(kArchive).size(), 1u);
  AdvanceTo(5600);
  EXPECT_TRUE(table_.Get(kArchive).empty());
  EXPECT_EQ(asked.size(), 2u);
}

TEST_F(ArchivePasswordTableTest, ListsThePasswordsOfOneArchiveInIdOrder) {
  // B-2 is filed before A-1, so the order checked below can't come from the order of filing.
  table_.Add(kArchive, "B-2", Info("lib-b", u"pw-b"));
  table_.Add(kArchive, "A-1", Info("lib-a", u"pw-a"));
  table_.Add(u"photos", "C-3", Info("lib-c", u"pw-c"));  // names are case sensitive
  // The same id under another archive must neither replace the A-1 above nor show up in its list.
  table_.Add(u"Other", "A-1", Info("lib-o", u"pw-o"));

  const ArchivePasswords passwords = table_.Get(kArchive);
  ASSERT_EQ(passwords.size(), 2u);
  auto it = passwords.begin();
  EXPECT_EQ(it->first, "A-1");
  EXPECT_EQ(it->second.LibraryPasswordId, "lib-a");
  EXPECT_EQ(it->second.Password, u"pw-a");
  ++it;
  EXPECT_EQ(it->first, "B-2");
  EXPECT_EQ(it->second.LibraryPasswordId, "lib-b");
  EXPECT_EQ(it->second.Password, u"pw-b");
  EXPECT_TRUE(table_.Get(u"Unknown").empty());
}

TEST_F(ArchivePasswordTableTest, UnknownNamesAndIdsChangeNothing) {
  table_.Add(kArchive, "id", Info("lib", u"pw"));
  EXPECT_FALSE(table_.Prolong(u"Unknown", "id"));
  EXPECT_FALSE(table_.Prolong(kArchive, "other"));
  EXPECT_FALSE(table_.Prolong(kArchive, "ID"));
  table_.Remove(kArchive, "other");
  table_.Remove(u"Unknown", "id");
  EXPECT_TRUE(table_.Get(u"Unknown").empty());
  EXPECT_EQ(table_.Get(kArchive).size(), 1u);
  // Removing the only password leaves the archive without any.
  table_.Remove(kArchive, "id");
  EXPECT_TRUE(table_.Get(kArchive).empty());
  AdvanceTo(600);
  EXPECT_FALSE(scheduler_.NextDeadline().has_value());
}

TEST_F(ArchivePasswordTableTest, PasswordsDueTogetherAllExpireAndClearCancelsEveryTimer) {
  table_.Add(kArchive, "a", Info("la", u"1"));
  table_.Add(kArchive, "b", Info("lb", u"2"));
  table_.Add(u"Second", "a", Info("lc", u"3"));
  // All three entries were filed at second 0 and end together. Each expiry parks its own timer in
  // the table and so destroys the one parked before it, which this run exercises twice.
  AdvanceTo(600);
  EXPECT_TRUE(table_.Get(kArchive).empty());
  EXPECT_TRUE(table_.Get(u"Second").empty());

  table_.Add(kArchive, "c", Info("ld", u"4"));
  // Shows that a timer is pending before Clear; without this, the check after Clear could pass
  // with nothing to cancel.
  ASSERT_TRUE(scheduler_.NextDeadline().has_value());
  table_.Clear();
  EXPECT_FALSE(scheduler_.NextDeadline().has_value());
  EXPECT_TRUE(table_.Get(kArchive).empty());
}

TEST_F(ArchivePasswordTableTest, RemovingAnIdForgetsItInEveryArchiveAndNothingElse) {
  table_.Add(kArchive, "token", Info("L1", u"a"));
  table_.Add(u"Music", "token", Info("L1", u"b"));
  table_.Add(kArchive, "other", Info("L1", u"c"));
  table_.RemoveId("token");
  table_.RemoveId("unknown");
  const ArchivePasswords photos = table_.Get(kArchive);
  ASSERT_EQ(photos.size(), 1u);
  EXPECT_EQ(photos.begin()->first, "other");
  EXPECT_TRUE(table_.Get(u"Music").empty());
  EXPECT_FALSE(table_.Prolong(kArchive, "token"));
  // The removed entries' timers are gone with them.
  AdvanceTo(601);
  // "other" was not removed, but its own life ended at 600, so by now the archive is empty.
  EXPECT_TRUE(table_.Get(kArchive).empty());
}

}  // namespace
}  // namespace Http
