// For tests of handlers that answer on the calling thread: runs one request
// through a handler and collects the answer's status, headers and body text.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "http/handler_store.h"
#include "http/method.h"
#include "http/waiting_handler.h"

namespace Http::Testing {

struct Answer {
  int status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
};

class HeaderCollector final : public HeaderVisitor {
 public:
  void Visit(const std::string& name, const std::string& value) override { headers[name] = value; }
  std::map<std::string, std::string> headers;
};

// GET `url` with no headers and no body; the request must complete without an
// error and with an answer in the slot.
inline Answer GetAnswer(Server::RequestHandler& handler, const std::string& url) {
  auto request =
      std::make_unique<SimpleRequest>(kHttp11, kMethodGet, url, std::map<std::string, std::string>{}, nullptr);
  std::unique_ptr<Response> slot;
  Async::WaitingHandler completion;
  EXPECT_EQ(handler.Handle(std::move(request), slot, completion), nullptr);
  completion.Wait();
  Answer answer;
  if (!slot) {
    ADD_FAILURE() << "no answer for " << url;
    return answer;
  }
  answer.status = slot->GetStatus();
  HeaderCollector collector;
  slot->GetHeaders().Visit(collector);
  answer.headers = std::move(collector.headers);
  Body& body = *slot->GetBody();
  const std::uint64_t size = body.GetSize();
  const auto* data = reinterpret_cast<const char*>(body.GetData(UINT64_MAX));
  if (data) answer.body.assign(data, size);
  return answer;
}

}  // namespace Http::Testing
