/*
 * Runs the download routes end to end: a real HTTP server on a loopback port, curl as the client,
 * and checks on the status, headers and body that come back. A request acts as one of three logins
 * by sending that login's session cookie. The logins share one fake archiver under the name "arch"
 * and one download sessions manager, which the tests also query directly for what an answer does
 * not show. Handlers go into the store before the server runs on it, and the server is stopped
 * before the members it uses are destroyed.
 */
#include "download/download_handlers.h"

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>

#include <sstream>
#include <string>
#include <vector>

#include "archive/archive_scheme.h"
#include "common/guid.h"
#include "concurrency/event_loop.h"
#include "concurrency/tasks_test_util.h"
#include "download/download_session.h"
#include "download/download_sessions_manager_impl.h"
#include "download/fake_read_archiver_test_util.h"
#include "file/temp_dir_test_util.h"
#include "http/engine_bridge.h"
#include "http/session_test_util.h"
#include "http/statistics.h"
#include "platform/http_engine/raw_client_test_util.h"

namespace ArchiveServer {
namespace {

using AppBackup::Testing::Eventually;
using Http::Testing::TestSession;
using HttpTesting::RunCommand;
using HttpTesting::Url;

// A text that is not JSON is reported without stopping the test, so the caller goes on with
// whatever was parsed.
Json::Value Parse(const std::string& text) {
  Json::Value value;
  std::istringstream stream(text);
  EXPECT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), stream, &value, nullptr)) << text;
  return value;
}

class DownloadHandlersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The empty "subitems" object describes a backup with nothing in it, which is why the content
    // test can expect a ZIP without entries.
    auto archiver = std::make_shared<Testing::FakeReadArchiver>();
    Json::Value scheme(Json::objectValue);
    scheme["version"] = 3;
    scheme["subitems"] = Json::Value(Json::objectValue);
    archiver->scheme = CreateJsonArchiveScheme(scheme);
    bob_ = AddSession("bob", Http::kConsumerAccountType, archiver);
    eve_ = AddSession("eve", Http::kConsumerAccountType, archiver);
    // The same user name as bob_ with another account kind. Ownership covers both, so this login
    // must not reach bob_'s downloads.
    businessBob_ = AddSession("bob", Http::kBusinessAccountType, archiver);

    RegisterDownloadHandlers(store_, manager_);
    ASSERT_TRUE(Http::ConvertEngineError(HTTP_Initialize(false)).IsSuccess());
    HTTP_ServerSettings settings;
    // Port 0 lets the system pick a free port, so that no fixed port has to be available; the
    // chosen one is read back below for the URLs.
    ASSERT_TRUE(HTTP_Server_Initialize("127.0.0.1", 0, &settings));
    ASSERT_TRUE(Http::ConvertEngineError(HTTP_Server_Run(store_)).IsSuccess());
    port_ = HTTP_Server_GetPort();
  }

  // Undoes SetUp backwards, the engine last. GoogleTest destroys the fixture's members after this
  // returns, so the store and the managers are still alive while the server stops.
  void TearDown() override {
    EXPECT_TRUE(Http::ConvertEngineError(HTTP_Server_Stop()).IsSuccess());
    HTTP_Server_Uninitialize();
    HTTP_Uninitialize();
  }

  // Creates a login that knows the archive as "arch" and files it in the session manager, where
  // the server finds it by the cookie that Curl sends.
  std::shared_ptr<TestSession> AddSession(const std::string& user, int accountType,
                                          std::shared_ptr<ReadArchiver> archiver) {
    Http::Credentials credentials;
    // Widens the name character by character, which is right for ASCII names only.
    credentials.userName = Common::UString(user.begin(), user.end());
    auto session = std::make_shared<TestSession>(credentials, history_.GetCurrent(), accountType, downloads_);
    session->PutReadArchiver(u"arch", std::move(archiver));
    manager_->AddSession(session, accountType);
    return session;
  }

  struct Answer {
    // What curl printed: the three digits of `-w`, or, as stderr is merged in, also its error
    // message when the transfer failed. A failed comparison with "200" then shows the cause.
    std::string status;
    std::string headers;
    std::string body;
  };
  // curl as `session` with `arguments`: the status, the headers and the body.
  // `cookies` are sent after the session's own cookie.
  Answer Curl(const std::shared_ptr<TestSession>& session, const std::string& path, const std::string& arguments = "",
              const std::string& cookies = "") {
    // Holds the two output files; it is destroyed only after the return statement has read them.
    TestTempDir dir;
    // `cookies` is appended inside the same quoted argument and so must start with "; ": "; a=1"
    // gives "qvj-session-id=<id>; a=1". The single quotes keep the shell from acting on the "&" of
    // a query; a path containing a single quote would end them early.
    const std::string output =
        RunCommand("curl -sS -o " + dir.Path() + "/body -D " + dir.Path() + "/headers -w '%{http_code}' -b " +
                   "'qvj-session-id=" + session->GetId() + cookies + "' " + arguments + " '" + Url(port_, path) +
                   "' 2>&1")
            .output;
    return Answer{output, ReadFile(dir.Path() + "/headers"), ReadFile(dir.Path() + "/body")};
  }
  Answer Post(const std::shared_ptr<TestSession>& session, const std::string& path, const std::string& body,
              const std::string& cookies = "") {
    TestTempDir dir;
    // The body travels through a file and `--data-binary`, so quotes and line ends in it reach the
    // server unchanged by the shell or by curl.
    const std::string file = dir.Write("request", body);
    return Curl(session, path, "-X POST -H 'Content-Type: application/json' --data-binary @" + file, cookies);
  }
  // A missing file reads as an empty string. curl may create no output file for an answer without
  // a body, and such an answer must still compare equal to "".
  static std::string ReadFile(const std::string& path) { return RunCommand("cat '" + path + "' 2>/dev/null").output; }

  // A new download session of `session` over the archive "arch"; its id.
  std::string NewDownload(const std::shared_ptr<TestSession>& session) {
    const Answer answer = Post(session, "/downloads/?archive=arch", "{}");
    // Not ASSERT_EQ, which needs a function returning void; after a failed POST the test therefore
    // goes on with the id read below.
    EXPECT_EQ(answer.status, "200") << answer.body;
    return Parse(answer.body)["link"].asString();
  }

  // The order of these members matters, since they are initialized from top to bottom: downloads_
  // is built from loop_ and downloadScheme_, and manager_ from history_.
  const Json::Value downloadScheme_ = Json::Value(Json::objectValue);
  const std::shared_ptr<Http::EventLoop> loop_ = std::make_shared<Http::EventLoop>();
  const std::shared_ptr<DownloadSessionsManagerImpl> downloads_ =
      std::make_shared<DownloadSessionsManagerImpl>(loop_, downloadScheme_);
  Http::Statistics::History history_;
  const std::shared_ptr<Http::Testing::TestSessionManager> manager_ =
      std::make_shared<Http::Testing::TestSessionManager>(history_.GetCurrent());
  std::shared_ptr<TestSession> bob_;
  std::shared_ptr<TestSession> eve_;
  std::shared_ptr<TestSession> businessBob_;
  Http::Server::HandlerStore store_;
  unsigned port_ = 0;
};

TEST_F(DownloadHandlersTest, APostedSessionIsDescribedAlikeOnEveryRoute) {
  const Answer created = Post(bob_, "/downloads/?archive=arch", "{}");
  ASSERT_EQ(created.status, "200") << created.body;
  const std::string id = Parse(created.body)["link"].asString();
  // The 32 hexadecimal digits and 4 hyphens of a GUID; braces would make it 38.
  ASSERT_EQ(id.size(), 36u);
  Common::Guid guid;
  EXPECT_TRUE(Common::StringToGuid(guid, id.c_str()));
  EXPECT_EQ(Common::GuidToString(guid), id);  // upper case, no braces
  Json::Value expected;
  WriteDownloadSessionJson(id, expected);
  EXPECT_EQ(Parse(created.body), expected);
  // Spelled out here because `expected` comes from the same function that the handlers' header
  // offers for this document, and a wrong link in it could go unnoticed above.
  EXPECT_EQ(Parse(created.body)["links"][0]["href"].asString(), id + "/content");
  EXPECT_NE(created.headers.find("Content-Type: application/json"), std::string::npos);

  // The bodies are compared as text, not parsed, so the description has to repeat the answer of
  // the POST byte for byte, with and without the version prefix.
  for (const std::string& path : {"/downloads/" + id, "/v3/downloads/" + id}) {
    const Answer described = Curl(bob_, path);
    EXPECT_EQ(described.status, "200") << path;
    EXPECT_EQ(described.body, created.body) << path;
  }
  EXPECT_EQ(Post(bob_, "/v3/downloads/?archive=arch", "{}").status, "200");
  // Without the slash after "downloads" the path matches none of the three routes.
  EXPECT_EQ(Post(bob_, "/downloads?archive=arch", "{}").status, "404");
}

TEST_F(DownloadHandlersTest, ThePostTakesItsFieldsFromBodyAndQuery) {
  const struct {
    std::string query;
    std::string body;
    // A missing or empty name becomes "archive"; the boolean true is taken as its text, "true".
    std::string fileName;
    // Order and duplicates are kept, null becomes an empty string and true becomes "true". An
    // object contributes its values, so {"k":"v"} gives "v", while a plain string gives no items.
    std::vector<std::string> items;
    // Text without a number reads as 0, and -1 wraps around to 2^64 - 1.
    std::uint64_t slice;
    // The text "true" turns it on; "True" and "1" leave it off.
    bool showDeleted;
  } cases[] = {
      {"", "{}", "archive", {}, 0, false},
      {"", "null", "archive", {}, 0, false},
      {"&slice=12&show_deleted=true",
       R"({"filename":"","items":["a","a",null,true]})",
       "archive",
       {"a", "a", "", "true"},
       12,
       true},
      {"&slice=abc&show_deleted=True", R"({"filename":"My Photos","items":"a"})", "My Photos", {}, 0, false},
      {"&slice=-1&show_deleted=1", R"({"filename":true,"items":{"k":"v"}})", "true", {"v"}, ~std::uint64_t{0}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body + c.query);
    const Answer answer = Post(bob_, "/downloads/?archive=arch" + c.query, c.body);
    ASSERT_EQ(answer.status, "200") << answer.body;
    // The answer carries just the id and links, so the fields are read from the session that the
    // manager holds.
    auto session = downloads_->GetDownloadSession(Parse(answer.body)["link"].asString());
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(session->GetFileName(), c.fileName);
    EXPECT_EQ(session->GetItems(), c.items);
    EXPECT_EQ(session->GetSlice(), c.slice);
    EXPECT_EQ(session->ShowsDeleted(), c.showDeleted);
  }
}

// The body has to be an object or null, and an empty body does not count as null. Inside it a
// number or a nested container is refused where a string belongs, although a boolean is converted:
// "filename" may be true but not 5.
TEST_F(DownloadHandlersTest, ABodyThatIsNotTheDocumentIsRefusedWith400) {
  for (const std::string body : {"not json", "", "[1]", "7", R"({"filename":5})", R"({"filename":{}})",
                                 R"({"items":[1]})", R"({"items":[["a"]]})"}) {
    const Answer answer = Post(bob_, "/downloads/?archive=arch", body);
    EXPECT_EQ(answer.status, "400") << body;
    EXPECT_NE(answer.body.find(R"("serCode":"0x02a00016")"), std::string::npos) << body << ": " << answer.body;
  }
  // Beyond the error code shared by the refusals above, text that cannot be parsed is named as the
  // cause in the message.
  const Answer notJson = Post(bob_, "/downloads/?archive=arch", "not json");
  EXPECT_NE(notJson.body.find("Failed to read JSON data from request body."), std::string::npos) << notJson.body;
}

TEST_F(DownloadHandlersTest, AnArchiveNameThatIsNotOnePathComponentIsRefusedWith400) {
  // Refused before any archive is looked at, as on the other archive routes:
  // a NUL would cut the name short ("arch%00x" would open "arch"), and a
  // separator or dots would reach beyond the location.
  for (const std::string query : {"", "?archive=", "?archive=..", "?archive=..%2Farch", "?archive=a%2F..%2Farch",
                                  "?archive=a%5Carch", "?archive=arch%00x", "?archive=arch%0A", "?archive=%FF"}) {
    // Decoded, the later queries hold "../arch", "a/../arch", "a\arch", a NUL, a line feed and the
    // byte 0xFF, which is not valid UTF-8. The first two have no name and an empty one.
    const Answer answer = Post(bob_, "/downloads/" + query, "{}");
    EXPECT_EQ(answer.status, "400") << query << ": " << answer.body;
    EXPECT_NE(answer.body.find(R"("serCode":"0x02a0001f")"), std::string::npos) << query << ": " << answer.body;
  }
  // The same request with a plain name passes, so the refusals above come from the name alone.
  EXPECT_EQ(Post(bob_, "/downloads/?archive=arch", "{}").status, "200");
}

TEST_F(DownloadHandlersTest, AnEncryptedArchiveIsDownloadedOnlyWithItsAccessToken) {
  auto locked = std::make_shared<Testing::FakeReadArchiver>();
  locked->encrypted = true;
  bob_->PutReadArchiver(u"locked", locked);
  const std::string token = TestSession::NewGuid();
  // Access is granted for one archive name and one token; the table below sends no token, a
  // foreign one and this one.
  bob_->GrantAccess(u"locked", token);
  const std::string refused = R"({"archiveID":"locked","domain":"access","reason":"ArchiveEncrypted"})";
  const struct {
    std::string cookies;
    std::string status;
  } cases[] = {
      {"", "403"},
      {"; archive-access-token=" + TestSession::NewGuid(), "403"},  // a token the session never granted
      {"; archive-access-token=" + token, "200"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cookies);
    const Answer answer = Post(bob_, "/downloads/?archive=locked&slice=1", "{}", c.cookies);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    if (c.status == "403") {
      // Compared as parsed documents, so the order of the keys and the spacing do not matter.
      EXPECT_EQ(Parse(answer.body), Parse(refused));
    }
  }
  // The token was granted to bob's login only.
  eve_->PutReadArchiver(u"locked", locked);
  EXPECT_EQ(Post(eve_, "/downloads/?archive=locked", "{}", "; archive-access-token=" + token).status, "403");
}

// Covers both GET routes for an unknown id, for another user and for the same user name with
// another account kind.
TEST_F(DownloadHandlersTest, UnknownAndOtherLoginsSessionsAre404WithAnEmptyBody) {
  const std::string id = NewDownload(bob_);
  const struct {
    std::shared_ptr<TestSession> session;
    std::string path;
  } cases[] = {
      {bob_, "/downloads/" + TestSession::NewGuid()},
      {bob_, "/downloads/" + TestSession::NewGuid() + "/content"},
      {eve_, "/downloads/" + id},
      {eve_, "/v3/downloads/" + id + "/content"},
      {businessBob_, "/downloads/" + id},
      {businessBob_, "/downloads/" + id + "/content"},
  };
  for (const auto& c : cases) {
    const Answer answer = Curl(c.session, c.path);
    EXPECT_EQ(answer.status, "404") << c.path;
    // With the body empty as well, status and body do not tell an existing session of another
    // login from an unknown id.
    EXPECT_EQ(answer.body, "") << c.path;
  }
  // The owner still finds it untouched.
  EXPECT_EQ(Curl(bob_, "/downloads/" + id).status, "200");
  // A session accepts one content request. Had a refused login's request claimed it, the owner's
  // own download would now be answered with 403.
  EXPECT_FALSE(downloads_->GetDownloadSession(id)->IsInExecution());
}

TEST_F(DownloadHandlersTest, TheContentIsAStreamedZipAfterWhichTheSessionIsGone) {
  const std::string id = NewDownload(bob_);
  const Answer answer = Curl(bob_, "/v3/downloads/" + id + "/content");
  EXPECT_EQ(answer.status, "200") << answer.body;
  for (const char* header : {"Content-Type: application/zip", "Content-Disposition: Attachment; filename=archive.zip",
                             "Accept-Ranges: bytes", "Transfer-Encoding: chunked"}) {
    EXPECT_NE(answer.headers.find(header), std::string::npos) << header << " in " << answer.headers;
  }
  // The ZIP is produced while it is sent, so its length is not announced and the chunked encoding
  // marks the end.
  EXPECT_EQ(answer.headers.find("Content-Length"), std::string::npos) << answer.headers;
  // A ZIP without entries is just the end of central directory record: a 4-byte signature and 18
  // zero bytes, 22 in all. The zeros need the counting constructor, as a literal would end at the
  // first one.
  EXPECT_EQ(answer.body, std::string("PK\x05\x06", 4) + std::string(18, '\0'));
  // Polled, because the session may be removed slightly after curl has received the last byte.
  EXPECT_TRUE(Eventually([&] { return Curl(bob_, "/downloads/" + id).status == "404"; }));
}

TEST_F(DownloadHandlersTest, AContentRequestThatCannotBeQueuedLeavesTheSessionOpen) {
  const std::string id = NewDownload(bob_);
  // From here on the login's task queue refuses new tasks, so the handler gets a task from the
  // session but cannot queue it.
  bob_->StopTasks();
  const Answer refused = Curl(bob_, "/downloads/" + id + "/content");
  EXPECT_EQ(refused.status, "503") << refused.body;
  EXPECT_NE(refused.body.find(R"("serCode":"0x02a00034")"), std::string::npos) << refused.body;
  auto session = downloads_->GetDownloadSession(id);
  ASSERT_NE(session, nullptr);
  // Shows that the claim on the session was given back; otherwise a retry would meet 403 instead
  // of a download.
  EXPECT_FALSE(session->IsInExecution());
}

}  // namespace
}  // namespace ArchiveServer
