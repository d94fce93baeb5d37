/*
 * Compares the root document with exact text, once through the handler for the program's own
 * schemes and once through BuildRootDocument for small made-up schemes. Since the whole text is
 * compared, a change in member order, in the order of versions or in a null value fails the test.
 * A new revision in the program's schemes needs a new expected text here.
 */
#include "mobile/root_handler.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <string>

#include "archive/archive_scheme.h"
#include "http/json_test_util.h"
#include "http/json_text.h"
#include "mobile/handler_answer_test_util.h"

namespace Http {
namespace {

using Testing::GetAnswer;

// The expected body below repeats this text, so the two change together.
const char kServerVersion[] = "1.0.0.122";

Json::Value J(const std::string& text) { return Testing::ParseJson(text); }

// Ties the answer to the schemes the program loads: three versions, each with its subitems in name
// order.
TEST(RootHandlerTest, AnswersTheSameRootDocumentOfTheProgramsSchemesEveryTime) {
  const ArchiveServer::ProgramSchemes schemes = ArchiveServer::LoadProgramSchemes();
  const std::unique_ptr<Server::RequestHandler> handler = CreateRootHandler(kServerVersion, schemes.archiveSchemes);
  const std::string expected =
      R"({"links":{"archives":"archives/","cloudLocation":""},"version":{"api":2,"server":"1.0.0.122"},"versions":[)"
      R"({"links":[{"href":"v1/","name":"root"}],"revisions":[{"name":"mobile","revision":1}],"version":1},)"
      R"({"links":[{"href":"v2/","name":"root"}],"revisions":[{"name":"mobile","revision":2},{"name":"social-fb","revision":1}],"version":2},)"
      R"({"links":[{"href":"v3/","name":"root"}],"revisions":[{"name":"mobile","revision":3},{"name":"social-fb","revision":11},)"
      R"({"name":"social-insta","revision":1},{"name":"web-site","revision":1}],"version":3}]})"
      "\n";
  // The path is asked for twice, then with a query, and neither may alter the body.
  for (const char* url : {"/", "/", "/?x=1"}) {
    const Testing::Answer answer = GetAnswer(*handler, url);
    EXPECT_EQ(answer.status, 200);
    // The whole header map is compared, so an additional header fails as well.
    EXPECT_EQ(answer.headers, (std::map<std::string, std::string>{{"Content-Type", "application/json"}}));
    EXPECT_EQ(answer.body, expected);
  }
}

// Each row feeds hand-made schemes to the builder. In the second row the map key is 7 and the
// document says 5, so both the number and the link must show 5. "B" comes before "a" there because
// capitals have the lower byte values. In the last row the schemes are given as 3, 2 and must come
// out as 2, 3; an empty "subitems" object gives null just like a missing one.
TEST(RootHandlerTest, VersionEntriesComeFromTheSchemeDocuments) {
  const struct {
    const char* label;
    ArchiveServer::ArchiveSchemeMap schemes;
    std::string versions;  // the compact text of "versions"
  } cases[] = {
      {"no schemes", {}, "null"},
      // The number written is the document's own, not the map's key; the
      // subitems come in byte order whatever their order in the document.
      {"own number, ordered subitems",
       {{7, ArchiveServer::CreateJsonArchiveScheme(
                J(R"({"version":5,"subitems":{"web":{"revision":4},"B":{"revision":9},"a":{"revision":2}}})"))}},
       R"([{"links":[{"href":"v5/","name":"root"}],"revisions":[{"name":"B","revision":9},{"name":"a","revision":2},{"name":"web","revision":4}],"version":5}])"},
      // Revisions are copied whatever they hold; a missing one is null.
      {"odd revisions",
       {{1, ArchiveServer::CreateJsonArchiveScheme(
                J(R"({"version":1,"subitems":{"m":{"revision":"2a"},"n":{},"o":{"revision":[1]},"p":3}})"))}},
       R"([{"links":[{"href":"v1/","name":"root"}],"revisions":[{"name":"m","revision":"2a"},{"name":"n","revision":null},{"name":"o","revision":[1]},{"name":"p","revision":null}],"version":1}])"},
      {"no subitems, versions ascending",
       {{3, ArchiveServer::CreateJsonArchiveScheme(J(R"({"version":3})"))},
        {2, ArchiveServer::CreateJsonArchiveScheme(J(R"({"version":2,"subitems":{}})"))}},
       R"([{"links":[{"href":"v2/","name":"root"}],"revisions":null,"version":2},{"links":[{"href":"v3/","name":"root"}],"revisions":null,"version":3}])"},
  };
  for (const auto& c : cases) {
    const Json::Value document = BuildRootDocument("2.5.0.7", c.schemes);
    // The three parts are compared one by one, so a failure names the row and shows the part that
    // differs. WriteCompactJson ends its text with a line feed, hence the one added here.
    EXPECT_EQ(WriteCompactJson(document["versions"]), c.versions + "\n") << c.label;
    EXPECT_EQ(WriteCompactJson(document["version"]), "{\"api\":2,\"server\":\"2.5.0.7\"}\n") << c.label;
    EXPECT_EQ(WriteCompactJson(document["links"]), "{\"archives\":\"archives/\",\"cloudLocation\":\"\"}\n") << c.label;
  }
}

}  // namespace
}  // namespace Http
