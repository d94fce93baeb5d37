/*
 * Checks that different version numbers, the zero-padded /v0001/ included, get the same status,
 * headers and body.
 */
#include "mobile/api_versions_handler.h"

#include <gtest/gtest.h>

#include "mobile/handler_answer_test_util.h"

namespace Http {
namespace {

TEST(ApiVersionsHandlerTest, EveryVersionAnswersTheWrappedEntryDocument) {
  const std::unique_ptr<Server::RequestHandler> handler = CreateApiVersionsHandler();
  for (const char* url : {"/v1/", "/v2/", "/v3/", "/v9/", "/v0001/"}) {
    const Testing::Answer answer = Testing::GetAnswer(*handler, url);
    EXPECT_EQ(answer.status, 200) << url;
    // Compares the whole map, so an additional header fails the test as well.
    EXPECT_EQ(answer.headers, (std::map<std::string, std::string>{{"Content-Type", "application/json"}})) << url;
    EXPECT_EQ(answer.body, "{\"item\":null,\"link\":\"\",\"links\":[{\"href\":\"archives/\",\"name\":\"archives\"}]}\n")
        << url;
  }
}

}  // namespace
}  // namespace Http
