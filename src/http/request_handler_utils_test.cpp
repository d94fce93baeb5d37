/*
 * Checks the query lookup on repeated, empty and absent fields, and that an empty response carries
 * nothing but its status.
 */
#include "http/request_handler_utils.h"

#include <gtest/gtest.h>

#include "http/fetch_request.h"
#include "http/method.h"

namespace Http {
namespace {

class HeaderCounter final : public HeaderVisitor {
 public:
  void Visit(const std::string&, const std::string&) override { ++count; }
  int count = 0;
};

TEST(RequestHandlerUtilsTest, QueryParameterIsTheFirstValueOrEmpty) {
  SimpleRequest source(kHttp11, kMethodGet, "/p?limit=5&start=&limit=7", {}, nullptr);
  auto request = Mobile::FetchRequest(source);
  // A reference into the request, which therefore has to stay alive for the lookups below.
  const UriQuery& fields = request->GetUri().GetQueryFields();
  EXPECT_EQ(GetQueryParameter(fields, "limit"), "5");
  // A field present without a value and an absent one (next line) give the same empty text, so
  // callers can't tell them apart.
  EXPECT_EQ(GetQueryParameter(fields, "start"), "");
  EXPECT_EQ(GetQueryParameter(fields, "order_by"), "");
}

TEST(RequestHandlerUtilsTest, EmptyResponseHasItsStatusOnly) {
  for (int status : {204, 404, 200}) {
    auto response = MakeEmptyResponse(status);
    EXPECT_EQ(response->GetStatus(), status);
    HeaderCounter headers;
    response->GetHeaders().Visit(headers);
    EXPECT_EQ(headers.count, 0);
    EXPECT_EQ(response->GetBody()->GetSize(), 0u);
    EXPECT_TRUE(response->GetBody()->IsSizeKnown());
  }
}

}  // namespace
}  // namespace Http
