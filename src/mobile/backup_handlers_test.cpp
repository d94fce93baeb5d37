/*
 * Drives the four backup handlers against engine archives of one login session, without a server.
 * Each helper builds a request that carries the session's cookie, gives it to a handler, waits for
 * the completion and reads the answer from the response slot. A backup must be opened before it
 * can be committed and is listed once it is committed, so tests that need listed backups go
 * through CommittedBackup. The tests check statuses, JSON members and error texts, and ask the
 * session itself whether a request left an archive or an open archiver behind.
 */
#include "mobile/backup_list_handler.h"
#include "mobile/delete_slice_handler.h"
#include "mobile/new_backup_session_handler.h"

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "common/utf8.h"
#include "http/method.h"
#include "http/request.h"
#include "http/session_test_util.h"
#include "http/url_processor.h"
#include "http/waiting_handler.h"
#include "mobile/encrypted_archive_access.h"
#include "mobile/login_session_test_util.h"

namespace Http {
namespace {

struct Answer {
  int status = 0;
  std::string body;
  Json::Value json;
};

// The backup routes over engine archives of one login session.
class BackupHandlersTest : public Testing::LoginSessionTest {
 protected:
  // The list and new-backup extractors end the archive id at "/", the commit extractor at
  // "/commit". The delete handler gets no extractor, since its path ends in a backup identifier.
  BackupHandlersTest()
      : session_(Open()),
        manager_(std::make_shared<Testing::TestSessionManager>(history_.GetCurrent())),
        list_(CreateBackupListHandler(manager_, std::make_unique<ArchiveIdExtractor>("/backups/", "/"))),
        newBackup_(CreateNewBackupSessionHandler(manager_, std::make_unique<ArchiveIdExtractor>("/backups/", "/"))),
        commit_(CreateCommitSessionHandler(manager_, std::make_unique<ArchiveIdExtractor>("/backups/", "/commit"))),
        delete_(CreateDeleteSliceHandler(manager_)) {
    // Requests name the session by the id in their cookie, so it has to be registered before the
    // first Send.
    manager_->AddSession(session_);
  }

  // A new-backup task answers before its archive's worker lets it go; the
  // test waits for the worker's last reference so that no task outlives it.
  ~BackupHandlersTest() override {
    // The handlers were given copies of manager_, so they go first; otherwise the count below
    // could not fall to 1, the fixture's own reference.
    list_.reset();
    newBackup_.reset();
    commit_.reset();
    delete_.reset();
    // Waits for at most 2000 rounds of 5 ms, about 10 seconds, and then goes on without failing
    // the test.
    for (int i = 0; i < 2000 && manager_.use_count() > 1; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // A failing ASSERT returns from this helper alone: the calling test goes on, and no token is
  // recorded for the archive.
  void MakeArchive(const Common::UString& name, const Core::Optional<Common::UString>& password = {}) {
    std::string token;
    ASSERT_EQ(session_->CreateArchive(name, "", password, token, 2, "mobile", ""),
              EncryptedArchiveAccessResult::Success);
    tokens_[name] = token;
  }

  // Runs one request to its end and returns what the client would see. An answer that is an error
  // status is a normal result here, not a test failure.
  Answer Send(Server::RequestHandler& handler, std::uint8_t method, const std::string& url,
              const std::string& body = "", const std::string& accessToken = "") {
    std::string cookies = "qvj-session-id=" + session_->GetId();
    // An empty token sends no such cookie at all, so a missing token and a wrong one are separate
    // cases.
    if (!accessToken.empty()) cookies += "; archive-access-token=" + accessToken;
    auto request =
        std::make_unique<SimpleRequest>(kHttp11, method, url, std::map<std::string, std::string>{{"Cookie", cookies}},
                                        std::make_unique<StringBody>(body));
    // The handler fills both locals, possibly from another thread, so this function must not
    // return before Wait does.
    std::unique_ptr<Response> slot;
    Async::WaitingHandler completion;
    const std::shared_ptr<Async::Job> job = handler.Handle(std::move(request), slot, completion);
    try {
      completion.Wait();
    } catch (const Common::Error&) {
      // Refusals complete with their error; the answer is in the slot.
    }
    Answer answer;
    // The status stays 0, which no test expects. ADD_FAILURE is used because ASSERT works in void
    // functions only.
    if (!slot) {
      ADD_FAILURE() << "no answer for " << url;
      return answer;
    }
    answer.status = slot->GetStatus();
    Body& content = *slot->GetBody();
    const std::uint64_t size = content.GetSize();
    const auto* data = reinterpret_cast<const char*>(content.GetData(UINT64_MAX));
    if (data) answer.body.assign(data, size);
    // The outcome of the parse is not checked: a 204 has an empty body, and tests of such answers
    // look at status and body alone.
    Json::Reader().parse(answer.body, answer.json);
    return answer;
  }

  Answer NewBackup(const std::string& archive, const std::string& body = "null", const std::string& token = "") {
    return Send(*newBackup_, kMethodPost, "/backups/" + archive + "/", body, token);
  }
  Answer Commit(const std::string& archive) { return Send(*commit_, kMethodPost, "/backups/" + archive + "/commit"); }
  // Takes the whole path, unlike its neighbours, so that a test can add a version prefix or a
  // query.
  Answer List(const std::string& path) { return Send(*list_, kMethodGet, path); }
  Answer Delete(const std::string& id) { return Send(*delete_, kMethodDelete, "/backups/" + id); }

  // A committed backup; answers its slice number.
  std::uint64_t CommittedBackup(const std::string& archive) {
    const Answer opened = NewBackup(archive);
    EXPECT_EQ(opened.status, 200) << opened.body;
    EXPECT_EQ(Commit(archive).status, 204);
    return opened.json["id"].asUInt64();
  }

  // Declaration order matters: members are initialised from top to bottom, so the session and the
  // manager exist before the handlers that use them.
  std::shared_ptr<SessionImpl> session_;
  std::shared_ptr<Testing::TestSessionManager> manager_;
  std::unique_ptr<Server::RequestHandler> list_;
  std::unique_ptr<Server::RequestHandler> newBackup_;
  std::unique_ptr<Server::RequestHandler> commit_;
  std::unique_ptr<Server::RequestHandler> delete_;
  // The token that CreateArchive returned for each archive, by archive name.
  std::map<Common::UString, std::string> tokens_;
};

// Takes one backup through its life: open, open again, commit, commit again, list.
TEST_F(BackupHandlersTest, ANewBackupIsKeptUntilItIsCommittedOnce) {
  MakeArchive(u"t1");
  const Answer first = NewBackup("t1");
  ASSERT_EQ(first.status, 200) << first.body;
  const std::uint64_t slice = first.json["id"].asUInt64();
  // A missing "id" would read as 0, which is no valid slice number either.
  ASSERT_NE(slice, 0u);
  const std::string id = "t1." + std::to_string(slice);
  EXPECT_EQ(first.json["backup"]["id"].asString(), id);
  EXPECT_EQ(first.json["archive"]["id"].asString(), "t1");
  // The backup's own link is empty, so its other links are relative to the request path
  // "/backups/t1/": "commit" leads to "/backups/t1/commit", and "../../downloads/" leads to
  // "/downloads/".
  EXPECT_EQ(first.json["link"].asString(), "");
  EXPECT_EQ(first.json["links"]["commit"].asString(), "commit");
  EXPECT_EQ(first.json["links"]["downloads"].asString(), "../../downloads/?archive=t1&slice=" + std::to_string(slice));

  // Nothing was uploaded: the same backup again.
  const Answer second = NewBackup("t1");
  EXPECT_EQ(second.status, 200);
  // Comparing the whole body catches a new slice number as well as a new creation time.
  EXPECT_EQ(second.body, first.body);

  const Answer committed = Commit("t1");
  EXPECT_EQ(committed.status, 204);
  EXPECT_EQ(committed.body, "");
  const Answer again = Commit("t1");
  EXPECT_EQ(again.status, 410);
  EXPECT_EQ(again.body, "");

  const Answer listed = List("/backups/t1/");
  ASSERT_EQ(listed.status, 200) << listed.body;
  // The header describes the last backup, here the sole one, so its id stands both at the top
  // level and in "data".
  EXPECT_EQ(listed.json["id"].asUInt64(), slice);
  EXPECT_TRUE(listed.json["committed"].asBool());
  ASSERT_EQ(listed.json["data"].size(), 1u);
  // Seen from "/backups/t1/", this link leads to "/backups/t1.N/", N being the slice number.
  EXPECT_EQ(listed.json["data"][0]["link"].asString(), "../" + id + "/");
}

TEST_F(BackupHandlersTest, RefusedNewBackupsLeaveNeitherArchiveNorArchiverBehind) {
  MakeArchive(u"enc", Core::Optional<Common::UString>(u"pw"));
  struct Case {
    std::string what;
    std::string archive;
    std::string body;
    int status;
  };
  // The three bad bodies come without a token and still get 500, not 403, so the body is judged
  // before the access to the archive.
  const Case cases[] = {
      {"unknown archive", "ghost", "null", 404},
      {"encrypted archive without its token", "enc", "null", 403},
      {"encrypted archive, another token", "enc", "{}", 403},
      {"body not JSON", "enc", "{", 500},
      {"body an array", "enc", "[]", 500},
      {"inherit not a boolean", "enc", "{\"inherit\":\"yes\"}", 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The text of the case selects the token, so it has to be changed in both places. A fresh GUID
    // has the form of a token but unlocks nothing in this session.
    const std::string token = c.what == "encrypted archive, another token" ? Testing::TestSession::NewGuid() : "";
    const Answer answer = NewBackup(c.archive, c.body, token);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_EQ(session_->FindReadWriteArchiver(Common::ConvertFromUtf8(c.archive)), nullptr);
    if (c.status == 403) {
      EXPECT_EQ(answer.body, "{\"archiveID\":\"enc\",\"domain\":\"access\",\"reason\":\"ArchiveEncrypted\"}\n");
    }
  }
  // "enc" alone is left: asking for "ghost" must not have made an archive.
  EXPECT_EQ(session_->ListArchives(u"").size(), 1u);

  // The archive's own token opens the backup.
  const Answer opened = NewBackup("enc", "null", tokens_[u"enc"]);
  EXPECT_EQ(opened.status, 200) << opened.body;
}

// With three backups and a limit of 2, the first page holds two and links to the third, and the
// second page holds one and has no link.
TEST_F(BackupHandlersTest, ListPagesFollowTheirNextLinks) {
  MakeArchive(u"t1");
  std::vector<std::uint64_t> slices;
  for (int i = 0; i < 3; ++i) slices.push_back(CommittedBackup("t1"));
  // An open backup is not listed.
  ASSERT_EQ(NewBackup("t1").status, 200);

  std::vector<std::uint64_t> seen;
  std::string next = "?limit=2";
  // Two rounds are enough; the bound of three makes endless links fail the comparison below
  // instead of hanging the test.
  for (int page = 0; page < 3 && !next.empty(); ++page) {
    const Answer answer = List("/backups/t1/" + next);
    ASSERT_EQ(answer.status, 200) << answer.body;
    for (const Json::Value& backup : answer.json["data"]) seen.push_back(backup["id"].asUInt64());
    // On the last page "paging" is missing, which reads as an empty string and ends the loop.
    next = answer.json["paging"]["next"].asString();
  }
  EXPECT_EQ(seen, slices);

  // The path "t1.9" lists the archive t1, whatever the number, and "/v3" selects the layout with
  // "items" and a nested "item".
  const Answer newest = List("/v3/backups/t1.9/?order_by=id(desc)&limit=1");
  ASSERT_EQ(newest.status, 200) << newest.body;
  ASSERT_EQ(newest.json["items"].size(), 1u);
  EXPECT_EQ(newest.json["items"][0]["item"]["id"].asUInt64(), slices.back());
  // Going down from the newest of three, the next backup is slices[1]. The link repeats the order,
  // or the next page would run upwards.
  EXPECT_EQ(newest.json["paging"]["next"].asString(),
            "?limit=1&start=" + std::to_string(slices[1]) + "&order_by=id(desc)");

  struct Case {
    std::string query;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {"?limit=-1", 400, "Numeric query value out of range: -1"},
      {"?limit=10x", 400, "Unexpected non-numeric value in query string: 10x"},
      {"?order_by=name", 400, "BackupListHandler does not support provided ordering field"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const Answer answer = List("/backups/t1/" + c.query);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.json["reason"].asString(), "InvalidQuery");
    EXPECT_NE(answer.body.find(c.message), std::string::npos) << answer.body;
  }
  EXPECT_EQ(List("/backups/ghost/").status, 404);
}

TEST_F(BackupHandlersTest, DeletingRemovesExactlyTheNamedBackup) {
  MakeArchive(u"t1");
  const std::uint64_t first = CommittedBackup("t1");
  const std::uint64_t second = CommittedBackup("t1");
  const std::uint64_t third = CommittedBackup("t1");

  struct Case {
    std::string id;
    std::string ending;
  };
  // With slice 2 as the second backup, adding 0x100000000 gives 4294967298, which cut to 32 bits
  // is 2 again; the refusal keeps that backup from being deleted.
  const Case refused[] = {
      {"ab", "Provided string is too small"},
      {"abc", "'.' not found"},
      {"t1.0", "Bad slice number format or zero"},
      {".55", "archive name not found"},
      // Read as hexadecimal or cut to 32 bits these would name another backup.
      {"t1.0x" + std::to_string(second), "Bad slice number format or zero"},
      {"t1." + std::to_string(second + 0x100000000ull), "Bad slice number format or zero"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.id);
    const Answer answer = Delete(c.id);
    EXPECT_EQ(answer.status, 404);
    // The added quote pins the message to the end of its JSON string.
    EXPECT_NE(answer.body.find(c.ending + "\""), std::string::npos) << answer.body;
  }

  // The middle one of three is removed, so a neighbour on either side would show a wrong deletion.
  EXPECT_EQ(Delete("t1." + std::to_string(second)).status, 204);
  const Answer listed = List("/backups/t1/");
  ASSERT_EQ(listed.json["data"].size(), 2u);
  EXPECT_EQ(listed.json["data"][0]["id"].asUInt64(), first);
  EXPECT_EQ(listed.json["data"][1]["id"].asUInt64(), third);
  // This identifier parses, so the 404 comes from the unknown archive.
  EXPECT_EQ(Delete("ghost.1").status, 404);

  // The open backup is committed, then deleted; no backup session is left.
  const std::uint64_t open = NewBackup("t1").json["id"].asUInt64();
  EXPECT_EQ(Delete("t1." + std::to_string(open)).status, 204);
  EXPECT_EQ(session_->FindReadWriteArchiver(u"t1"), nullptr);
  EXPECT_EQ(List("/backups/t1/").json["data"].size(), 2u);
}

TEST_F(BackupHandlersTest, ArchiveIdsThatAreNoSinglePathComponentAreRefused) {
  // An archive beside the user's folder that ".." would reach.
  MakeArchive(u"t1");
  struct Case {
    Server::RequestHandler* handler;
    std::uint8_t method;
    std::string path;
  };
  // The ids are empty, "." or "..", or hold a backslash or a control character. The one for the
  // delete handler parses as archive "a\b" and slice 1, and is then refused with 400, not with the
  // 404 of a malformed identifier.
  const Case cases[] = {
      {commit_.get(), kMethodPost, "/backups//commit"},
      {commit_.get(), kMethodPost, "/backups/../commit"},
      {newBackup_.get(), kMethodPost, "/backups/../"},
      {newBackup_.get(), kMethodPost, "/backups/./"},
      {newBackup_.get(), kMethodPost, "/backups/t1\\x/"},
      {newBackup_.get(), kMethodPost, std::string("/backups/t\x01/")},
      {list_.get(), kMethodGet, "/backups/../"},
      {list_.get(), kMethodGet, "/backups/a\\b/"},
      {delete_.get(), kMethodDelete, "/backups/a\\b.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // "null" is a body that the new-backup handler takes, so its refusal can come from the id
    // alone.
    const Answer answer = Send(*c.handler, c.method, c.path, "null");
    EXPECT_EQ(answer.status, 400);
    EXPECT_NE(answer.body.find("Invalid archive ID."), std::string::npos) << answer.body;
  }
  EXPECT_TRUE(session_->GetReadWriteArchivers().empty());
}

}  // namespace
}  // namespace Http
