/*
 * Calls a synchronous handler through the asynchronous Handle entry and checks what each outcome
 * leaves behind. The handler either returns a response, which must end up in the slot, or throws,
 * which must reach the completion as an error.
 */
#include "http/sync_request_handler.h"

#include <gtest/gtest.h>

#include "http/method.h"
#include "http/waiting_handler.h"

namespace Http::Server {
namespace {

// Answers with the request's path as its status, or throws for "/fail".
class PathStatusHandler final : public SyncRequestHandler {
 public:
  std::unique_ptr<Response> HandleSync(std::unique_ptr<Request> request) override {
    const std::string path = request->GetUri().GetPath().Path;
    if (path == "/fail") Common::ThrowError(Common::Error(0x2A00019, "bad query", ERROR_LOCATION));
    // Drops the leading slash, so "/201" gives "201" and status 201.
    return std::make_unique<SimpleResponse>(static_cast<std::uint16_t>(std::stoi(path.substr(1))));
  }
};

TEST(SyncRequestHandlerTest, PutsTheAnswerIntoTheSlotOrCompletesWithTheError) {
  const struct {
    const char* path;
    int status;  // in the slot afterwards
    std::uint32_t error;
  } cases[] = {{"/201", 201, 0}, {"/204", 204, 0}, {"/fail", 299, 0x2A00019}};
  PathStatusHandler handler;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The slot starts with a status that no case returns, so finding 299 after "/fail" shows that
    // the throw left the slot alone.
    std::unique_ptr<Response> slot = std::make_unique<SimpleResponse>(299);
    Async::WaitingHandler completion;
    auto request =
        std::make_unique<SimpleRequest>(kHttp11, kMethodGet, c.path, std::map<std::string, std::string>{}, nullptr);
    EXPECT_EQ(handler.Handle(std::move(request), slot, completion), nullptr);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(slot->GetStatus(), c.status);
    // Wait throws the error it was completed with, so the check after it is reached only on
    // success.
    try {
      completion.Wait();  // completed before Handle returned
      EXPECT_EQ(c.error, 0u);
    } catch (const Common::Error& error) {
      EXPECT_EQ(error.GetCode(), c.error);
    }
  }
}

}  // namespace
}  // namespace Http::Server
