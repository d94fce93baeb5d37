/*
 * Tests how failed online requests are repeated and how the account server rejects an empty login.
 * Error chains built from plain codes go to the default filter and to PerformAttempts, while a
 * counting handler and a scripted interaction record how often they were consulted. The expected
 * counts fix when an attempt is repeated, who is asked and when the loop reports its finish. The
 * last tests cover null parts and missing credentials.
 */
#include "online/account_server.h"

#include <gtest/gtest.h>

#include "online/account_errors.h"

namespace Backup::Online {
namespace {

// Walks the codes from last to first, so that a new record can take the chain built so far as its
// reason. Chain({0x12700AE, 0x40014}) returns 0x12700AE with 0x40014 as its reason; an empty list
// returns a default Error.
Common::Error Chain(std::initializer_list<std::uint32_t> codes) {
  Common::Error head;
  for (auto it = std::rbegin(codes); it != std::rend(codes); ++it) {
    Common::Error record(*it, ERROR_LOCATION);
    if (head.GetRecord()) record.AddReason(head);
    head = record;
  }
  return head;
}

class CountingHandler : public RequestHandler {
 public:
  explicit CountingHandler(bool again) : again_(again) {}
  bool OnError(const Common::Error&) override {
    ++errors;
    return again_;
  }
  void OnFinish() override { ++finishes; }
  int errors = 0;
  int finishes = 0;

 private:
  bool again_;
};

class ScriptedInteraction : public InteractionObject {
 public:
  explicit ScriptedInteraction(std::vector<int> answers) : answers_(std::move(answers)) {}
  void Ask() override {
    EXPECT_EQ(Kind, 1);
    EXPECT_TRUE(Error.IsFailure());
    // at() throws when the script has run out, so one question too many fails the test.
    Answer = answers_.at(asked++);
  }
  std::size_t asked = 0;

 private:
  std::vector<int> answers_;
};

TEST(AccountServerTest, DefaultFilterAcceptsOnlyTransportFailuresWithoutRefusedCredentials) {
  auto filter = CreateDefaultErrorFilter();
  EXPECT_TRUE(filter->Accepts(Chain({0x12700A7, 0x12700AE, 0x1270002})));
  // The next test shows 0x12700AE accepted on its own, so here the reason 0x40014 must be what
  // turns the answer to no.
  EXPECT_FALSE(filter->Accepts(Chain({0x12700AE, 0x40014})));
  EXPECT_FALSE(filter->Accepts(Chain({0x12700AC, 0x980329})));
}

TEST(AccountServerTest, AttemptLoopAsksTheHandlerOnlyAboutAcceptedFailures) {
  struct Case {
    const char* what;
    Common::Error result;
    bool handlerAgain;
    int attempts;
    int errors;
    int finishes;
  };
  // The rejected row has a handler that would ask for another attempt, so consulting it by mistake
  // shows in the counts. Only the last row expects OnError, and because that handler gives up, no
  // OnFinish.
  const Case cases[] = {
      {"success", Common::Error(), false, 1, 0, 1},
      {"code 0 counts as success", Common::Error(0, ERROR_LOCATION), false, 1, 0, 1},
      {"rejected by the filter", Chain({0x12700AC}), true, 1, 0, 1},
      {"null handler gives up", Chain({0x12700AE}), false, 1, 1, 0},
  };
  for (const Case& c : cases) {
    auto filter = CreateDefaultErrorFilter();
    CountingHandler handler(c.handlerAgain);
    int attempts = 0;
    const Common::Error error = PerformAttempts(
        [&] {
          ++attempts;
          return c.result;
        },
        *filter, handler);
    EXPECT_EQ(error.GetCode(), c.result.GetCode()) << c.what;
    EXPECT_EQ(attempts, c.attempts) << c.what;
    EXPECT_EQ(handler.errors, c.errors) << c.what;
    EXPECT_EQ(handler.finishes, c.finishes) << c.what;
  }
}

TEST(AccountServerTest, InteractingHandlerRepeatsWhileAnsweredZero) {
  // Three zeros repeat and the 1 stops, which makes four attempts and four questions.
  auto interaction = std::make_shared<ScriptedInteraction>(std::vector<int>{0, 0, 0, 1});
  std::unique_ptr<RequestHandler> handler = CreateRequestHandler(interaction);
  auto filter = CreateDefaultErrorFilter();
  int attempts = 0;
  const Common::Error error = PerformAttempts(
      [&] {
        ++attempts;
        return Chain({0x12700AE});
      },
      *filter, *handler);
  EXPECT_EQ(attempts, 4);
  EXPECT_EQ(interaction->asked, 4u);
  EXPECT_EQ(error.GetCode(), 0x12700AEu);

  // Server-side failures are not put to the interaction.
  auto blocked = std::make_shared<ScriptedInteraction>(std::vector<int>{0});
  std::unique_ptr<RequestHandler> blocking = CreateRequestHandler(blocked);
  EXPECT_FALSE(blocking->OnError(Chain({0x12700AE, 0x1270002, 0x980061})));
  EXPECT_EQ(blocked->asked, 0u);
  // The one scripted 0 is still unused at this point and now answers for a repeat.
  EXPECT_TRUE(blocking->OnError(Chain({0x12700AE})));
}

TEST(AccountServerTest, NullPartsAreInvalidUsage) {
  // Each lambda passes exactly one null and delays the construction until the try block below.
  for (auto make : std::initializer_list<std::function<void()>>{
           [] { DelegatingRequestHandler handler(nullptr); },
           [] { FilteringErrorHandler handler(std::make_shared<NullHandler>(), nullptr); },
           [] { static_cast<void>(CreateInteractingHandler(nullptr)); },
       }) {
    try {
      make();
      ADD_FAILURE() << "no error";
    } catch (const Common::Error& error) {
      EXPECT_EQ(error.GetCode(), 0x4001Fu);
      EXPECT_EQ(error.Describe(), u"Invalid usage.");
    }
  }
}

TEST(AccountServerTest, EmptyLoginMakesNoAccount) {
  std::unique_ptr<AccountServer> server = CreateAccountServer(nullptr, CreateRequestHandler(nullptr));
  std::unique_ptr<UserAccount> account;
  Credentials credentials;
  // With a password present, only the empty login can explain the refusal.
  credentials.Password = u"pw";
  const Common::Error error = server->CreateUserAccount(credentials, account);
  EXPECT_EQ(error.GetCode(), 0x40014u);
  EXPECT_EQ(error.Describe(), u"Access to the file is denied.");
  EXPECT_EQ(account, nullptr);
}

}  // namespace
}  // namespace Backup::Online
