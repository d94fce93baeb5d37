/*
 * Checks when and in what order language-change handlers run: small handlers append a digit to a
 * shared string, which then spells out the sequence. The handler list outlives a single test, so a
 * test takes its handlers out again before it ends; one left behind would run in the next test.
 */
#include "common/language_change.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

std::string g_runs;

void Second() { g_runs += "2"; }
void First() {
  g_runs += "1";
  Common::RegisterLanguageChangeHandler(Second);
}
void Throwing() { throw std::runtime_error("handler failed"); }
void After() { g_runs += "3"; }

TEST(LanguageChangeTest, HandlersRunOnceAtRegistrationAndOnEveryChange) {
  g_runs.clear();
  EXPECT_TRUE(Common::RegisterLanguageChangeHandler(After));
  EXPECT_FALSE(Common::RegisterLanguageChangeHandler(After));
  EXPECT_EQ(g_runs, "3");
  Common::NotifyLanguageChanged();
  EXPECT_EQ(g_runs, "33");
  Common::UnregisterLanguageChangeHandler(After);
  Common::NotifyLanguageChanged();
  EXPECT_EQ(g_runs, "33");
}

TEST(LanguageChangeTest, HandlerRegisteredDuringAFirstRunGoesBeforeIt) {
  g_runs.clear();
  Common::RegisterLanguageChangeHandler(First);
  EXPECT_EQ(g_runs, "12");  // the second ran at once, inside the first
  g_runs.clear();
  Common::RegisterLanguageChangeHandler(After);  // placed at the end again
  // The list is now Second, First, After. First tries to register Second again and is refused, so
  // Second adds just one digit.
  Common::NotifyLanguageChanged();
  EXPECT_EQ(g_runs, "3213");
  for (auto h : {First, Second, After}) Common::UnregisterLanguageChangeHandler(h);
}

TEST(LanguageChangeTest, ThrowingHandlerLeavesTheOrderIntact) {
  g_runs.clear();
  EXPECT_THROW(Common::RegisterLanguageChangeHandler(Throwing), std::runtime_error);
  // The handler was inserted before it ran and threw, so it is still listed and would throw again
  // from NotifyLanguageChanged.
  Common::UnregisterLanguageChangeHandler(Throwing);
  // The nesting count went back down: registrations land at the end again.
  Common::RegisterLanguageChangeHandler(After);
  Common::RegisterLanguageChangeHandler(Second);
  g_runs.clear();
  Common::NotifyLanguageChanged();
  EXPECT_EQ(g_runs, "32");
  for (auto h : {Second, After}) Common::UnregisterLanguageChangeHandler(h);
}

}  // namespace
