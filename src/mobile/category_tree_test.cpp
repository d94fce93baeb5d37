/*
 * Tests how a tree path splits into archive, category and rest, then runs the browse handler end
 * to end. The fixture writes backups through an archiver, closes them and puts their readers into
 * a test session; Get sends a request with that session's cookie, waits and copies the response
 * into an Answer. The expected nodes follow from the items the fixture's constructor stores, so a
 * change there alters the lists in several tests.
 */
#include "mobile/category_tree.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "http/escape_item_id.h"
#include "http/session_test_util.h"
#include "http/url_processor.h"
#include "http/waiting_handler.h"
#include "mobile/category_tree_handler.h"
#include "mobile/data_test_util.h"
#include "mobile/handler_answer_test_util.h"

namespace Http {
namespace {

using ArchiveServer::Testing::JsonText;
using ArchiveServer::Testing::ParseJson;

TEST(CategoryTreePathTest, ArchiveSegmentCategoryAndRest) {
  struct Case {
    std::string path;
    std::string archive;
    std::string category;
    std::string rest;
  };
  // A segment counts only when a slash ends it, so "A" names no archive. What stands between the
  // archive and a "mobile" segment is dropped, as "data" is in
  // "A/data/mobile/photos/P1/assets/X/"; without "mobile" the category follows the archive
  // directly. The backup suffix stays on the archive name here, and the handler cuts it later.
  const std::vector<Case> cases = {
      {"A/", "A", "", ""},
      {"A.3/", "A.3", "", ""},
      {"A", "", "", ""},
      {"A.2/mobile/", "A.2", "", ""},
      {"A.2/mobile/photos/", "A.2", "photos", ""},
      {"A/contacts/", "A", "contacts", ""},
      {"A/mobile/messages/M1/threads/T1/", "A", "messages", "M1/threads/T1"},
      {"A/messages/M1/threads/T1/", "A", "messages", "M1/threads/T1"},
      // Only a whole "mobile" segment introduces the category.
      {"mobile-phone/", "mobile-phone", "", ""},
      {"mobile-phone/mobile/contacts/", "mobile-phone", "contacts", ""},
      {"A/messages/M1/threads/automobile/", "A", "messages", "M1/threads/automobile"},
      {"A/data/mobile/photos/P1/assets/X/", "A", "photos", "P1/assets/X"},
      // "phm." segments name the archive between the "@" and the next ".".
      {"phm.user@box.example/", "box", "", ""},
      {"phm.user@box/", "phm.user@box", "", ""},
      {"phm.userbox.x/", "phm.userbox.x", "", ""},
      {"phmx.user@box.example/", "phmx.user@box.example", "", ""},
      {"//", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(GetTreeArchiveName(c.path), c.archive);
    const TreeLevel level = GetTreeLevel(c.path);
    EXPECT_EQ(level.category, c.category);
    EXPECT_EQ(level.rest, c.rest);
  }
}

// Reports every archive as encrypted; forwards everything else.
class EncryptedView final : public ArchiveServer::ReadArchiver {
 public:
  explicit EncryptedView(std::shared_ptr<ArchiveServer::ReadArchiver> inner) : inner_(std::move(inner)) {}
  Common::UString GetArchiveId() override { return inner_->GetArchiveId(); }
  bool FindLastSlice(ArchiveServer::SliceInfo& info) override { return inner_->FindLastSlice(info); }
  ArchiveServer::SliceList ListSlices(const ArchiveServer::SliceQuery& query) override {
    return inner_->ListSlices(query);
  }
  Common::UString GetMeta(ArchiveServer::MetaId id) override { return inner_->GetMeta(id); }
  // The one answer that is not forwarded. It makes the handler ask for a granted token while the
  // items behind the view read as usual.
  bool GetEncryptionAlgorithm() override { return true; }
  bool UseEncryptionPassword(const std::string& id, const Common::UString& password) override {
    return inner_->UseEncryptionPassword(id, password);
  }
  std::shared_ptr<ArchiveServer::ArchiveScheme> GetScheme(std::uint64_t sliceId) override {
    return inner_->GetScheme(sliceId);
  }
  std::shared_ptr<ArchiveServer::ItemsReader> CreateItemsReader(const Common::UString& path, std::uint32_t kind,
                                                                const ArchiveServer::PageOffset& offset,
                                                                std::uint64_t sliceId, std::int32_t depth,
                                                                bool showDeleted, bool showChanges) override {
    return inner_->CreateItemsReader(path, kind, offset, sliceId, depth, showDeleted, showChanges);
  }

 private:
  const std::shared_ptr<ArchiveServer::ReadArchiver> inner_;
};

// Archive "a" holds two backups of a device offering contacts, videos and
// messages (37); the second changes contact K2 and adds K3.
class CategoryTreeTest : public ArchiveServer::Testing::DataTest {
 protected:
  // Members are initialised in the order of their declaration, so manager_ must stay declared
  // before session_ and handler_, which are both made from it.
  CategoryTreeTest()
      : manager_(std::make_shared<Testing::TestSessionManager>(nullptr)),
        session_(manager_->AddSession("alice")),
        handler_(CreateBrowseTreeHandler(manager_, std::make_shared<PrefixPathExtractor>("/tree/"))) {
    auto archiver = Archiver();
    // 37 is 1 + 4 + 32, which the root lists as contacts, videos and messages. Photos and
    // calendars are stored below all the same, so the tests also read categories by path that the
    // root does not offer.
    PutObjects(*archiver, "mobile/device", R"([{"id": "dev-123", "possibleResources": 37}])");
    PutObjects(*archiver, "mobile/contacts", R"([{"id": "C1"}])");
    PutObjects(*archiver, "mobile/contacts/C1/contacts",
               R"([{"id": "K1", "displayName": "Ann", "vcard": {}, "image": {}},
                   {"id": "K2", "displayName": "Bob", "vcard": {}}])");
    PutObjects(*archiver, "mobile/photos", R"([{"id": "P1"}, {"id": "P2"}])");
    // The number in "kind" sorts the assets: 1 puts A1 under photos, 2 puts A2 under videos. A3
    // without a kind and A4 with the text "1" appear in neither.
    PutObjects(*archiver, "mobile/photos/P1/assets",
               R"([{"id": "A1", "kind": 1, "content": {}}, {"id": "A2", "kind": 2, "content": {}},
                   {"id": "A3", "content": {}}, {"id": "A4", "kind": "1", "content": {}}])");
    // The slash in this id would add a path segment if a node's id did not escape it. The item
    // also gives photos a second container.
    PutObjects(*archiver, "mobile/photos/P2/assets", R"([{"id": "x/y", "kind": 1, "content": {}}])");
    PutObjects(*archiver, "mobile/calendars", R"([{"id": "L1"}])");
    // AllowedEntityTypes 2 moves E2 to remainders. E3 with 1, E1 without metadata and E4 with
    // empty metadata stay calendars, so a missing value counts as a calendar.
    PutObjects(*archiver, "mobile/calendars/L1/calendars",
               R"([{"id": "E1"}, {"id": "E2", "metadata": {"AllowedEntityTypes": 2}},
                   {"id": "E3", "metadata": {"AllowedEntityTypes": 1}}, {"id": "E4", "metadata": {}}])");
    PutObjects(*archiver, "mobile/messages", R"([{"id": "M1"}])");
    PutObjects(*archiver, "mobile/messages/M1/threads", R"([{"id": "T1"}])");
    PutObjects(*archiver, "mobile/messages/M1/threads/T1/messages", R"([{"id": "X1"}, {"id": "X2"}])");
    archiver->Close(true);
    ArchiveServer::SliceInfo first;
    // Must run between the two Close calls, while the last slice is still the first backup.
    EXPECT_TRUE(Reader()->FindLastSlice(first));
    firstBackup_ = first.id;
    archiver = Archiver();
    // Holds only the differences: K1 is not repeated yet stays in the latest listing, K2 gets a
    // new name, and K3 has neither displayName nor image.
    PutObjects(*archiver, "mobile/contacts/C1/contacts",
               R"([{"id": "K2", "displayName": "Bobby", "vcard": {}}, {"id": "K3", "vcard": {}}])");
    archiver->Close(true);
    session_->PutReadArchiver(u"a", Reader());
  }

  // Writes a committed backup of archive `name` with the device item given
  // (none when empty) and hands its reader to the session.
  void DeviceArchive(const std::string& name, const std::string& device) {
    const Common::UString wide(name.begin(), name.end());
    auto archiver = Archiver(wide);
    if (!device.empty()) PutObjects(*archiver, "mobile/device", "[" + device + "]");
    // Written in every case, so an archive without a device item still holds a collection and its
    // null root list comes from the missing device alone.
    PutObjects(*archiver, "mobile/contacts", R"([{"id": "C1"}])");
    archiver->Close(true);
    session_->PutReadArchiver(wide, Reader(wide));
  }

  // Runs one request through the handler's asynchronous interface. `path` is what follows "/tree/"
  // and may carry a query; an empty `accessToken` sends no token cookie. A slot left empty is
  // recorded as a test failure and gives a default Answer, so the caller goes on.
  Testing::Answer Get(const std::string& path, const std::string& accessToken = "") {
    std::string cookies = "qvj-session-id=" + session_->GetId();
    if (!accessToken.empty()) cookies += "; archive-access-token=" + accessToken;
    auto request = std::make_unique<SimpleRequest>(kHttp11, kMethodGet, "/tree/" + path,
                                                   std::map<std::string, std::string>{{"Cookie", cookies}}, nullptr);
    std::unique_ptr<Response> slot;
    Async::WaitingHandler completion;
    // The handler fills `slot` through a reference while the job runs, so it must outlive the Wait
    // and is looked at only afterwards.
    const std::shared_ptr<Async::Job> job = handler_->Handle(std::move(request), slot, completion);
    completion.Wait();
    Testing::Answer answer;
    if (!slot) {
      ADD_FAILURE() << "no answer for " << path;
      return answer;
    }
    answer.status = slot->GetStatus();
    Testing::HeaderCollector collector;
    slot->GetHeaders().Visit(collector);
    answer.headers = std::move(collector.headers);
    Body& body = *slot->GetBody();
    // The limit is the largest possible, so the whole body is expected in one buffer. A null
    // pointer leaves answer.body empty.
    const auto* data = reinterpret_cast<const char*>(body.GetData(UINT64_MAX));
    if (data) answer.body.assign(data, body.GetSize());
    return answer;
  }

  // The answer's "data" members `member` of every node, in order.
  static std::vector<std::string> Members(const Testing::Answer& answer, const std::string& member) {
    std::vector<std::string> values;
    // Being const matters: operator[] then gives null for a missing member instead of inserting
    // one. Such a member shows up as the text "null", strings keep their JSON quotes, and a null
    // "data" yields an empty result.
    const Json::Value document = ParseJson(answer.body);
    for (const Json::Value& node : document["data"]) values.push_back(JsonText(node[member]));
    return values;
  }

  std::shared_ptr<Testing::TestSessionManager> manager_;
  std::shared_ptr<Testing::TestSession> session_;
  std::unique_ptr<Server::RequestHandler> handler_;
  std::uint64_t firstBackup_ = 0;
};

TEST_F(CategoryTreeTest, RootListsTheCategoriesTheDeviceOffers) {
  // 63 is the sum of the six bits from 1 to 32 and lists all six categories; -1 has these bits set
  // too and gives the same list. 2 alone gives photos. A text, a missing member or a missing
  // device item gives null "data", not an empty list.
  DeviceArchive("all", R"({"id": "d", "possibleResources": 63})");
  DeviceArchive("signed", R"({"id": "d", "possibleResources": -1})");
  DeviceArchive("text", R"({"id": "d", "possibleResources": "37"})");
  DeviceArchive("none", R"({"id": "d"})");
  DeviceArchive("nodevice", "");
  DeviceArchive("mobile-phone", R"({"id": "d", "possibleResources": 2})");
  const std::string all =
      R"({"data":[{"hasChildren":true,"id":"contacts","name":"contacts"},)"
      R"({"hasChildren":true,"id":"photos","name":"photos"},{"hasChildren":true,"id":"videos","name":"videos"},)"
      R"({"hasChildren":true,"id":"calendars","name":"calendars"},)"
      R"({"hasChildren":true,"id":"remainders","name":"remainders"},)"
      R"({"hasChildren":true,"id":"messages","name":"messages"}]})"
      "\n";
  // Bodies are compared as whole texts, so member order, the lack of spaces and the closing
  // newline are checked too. "a/" and "a/mobile/" both name the root.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a/",
       R"({"data":[{"hasChildren":true,"id":"contacts","name":"contacts"},)"
       R"({"hasChildren":true,"id":"videos","name":"videos"},{"hasChildren":true,"id":"messages","name":"messages"}]})"
       "\n"},
      {"a/mobile/", R"({"data":[{"hasChildren":true,"id":"contacts","name":"contacts"},)"
                    R"({"hasChildren":true,"id":"videos","name":"videos"},)"
                    R"({"hasChildren":true,"id":"messages","name":"messages"}]})"
                    "\n"},
      {"all/", all},
      {"signed/", all},
      {"text/", "{\"data\":null}\n"},
      {"none/", "{\"data\":null}\n"},
      {"nodevice/", "{\"data\":null}\n"},
      {"mobile-phone/", "{\"data\":[{\"hasChildren\":true,\"id\":\"photos\",\"name\":\"photos\"}]}\n"},
  };
  for (const auto& [path, body] : cases) {
    SCOPED_TRACE(path);
    Testing::Answer answer = Get(path);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.headers["Content-Type"], "application/json");
    EXPECT_EQ(answer.body, body);
  }
}

TEST_F(CategoryTreeTest, CategoriesListTheirItemsAcrossContainers) {
  const std::string escaped = EscapeItemId("x/y");
  // Without a visible change by the escaping, the "x/y" case would prove nothing.
  ASSERT_NE(escaped, "x/y");
  struct Case {
    std::string path;
    std::vector<std::string> ids;
    std::string type;
    std::vector<std::string> contents;
    std::vector<std::string> icons;
  };
  const std::string photos = "data/mobile/photos/P1/assets/";
  const std::string contacts = "data/mobile/contacts/C1/contacts/";
  // An empty text stands for a JSON null. Photos and videos get a thumbnail link although only
  // "content" was stored, while a contact gets an icon only with an image: K1 has one, K2 and K3
  // do not. The path with firstBackup_ must not show K3, which came with the second backup.
  const std::vector<Case> cases = {
      {"a/mobile/photos/",
       {photos + "A1", "data/mobile/photos/P2/assets/" + escaped},
       "photos",
       {photos + "A1/content/body", "data/mobile/photos/P2/assets/" + escaped + "/content/body"},
       {photos + "A1/thumbnail/body", "data/mobile/photos/P2/assets/" + escaped + "/thumbnail/body"}},
      {"a/mobile/videos/", {photos + "A2"}, "videos", {photos + "A2/content/body"}, {photos + "A2/thumbnail/body"}},
      {"a/contacts/",
       {contacts + "K1", contacts + "K2", contacts + "K3"},
       "contacts",
       {contacts + "K1/vcard/body", contacts + "K2/vcard/body", contacts + "K3/vcard/body"},
       {contacts + "K1/image/body", "", ""}},
      {"a." + std::to_string(firstBackup_) + "/mobile/contacts/",
       {contacts + "K1", contacts + "K2"},
       "contacts",
       {contacts + "K1/vcard/body", contacts + "K2/vcard/body"},
       {contacts + "K1/image/body", ""}},
      {"a/mobile/calendars/",
       {"data/mobile/calendars/L1/calendars/E1", "data/mobile/calendars/L1/calendars/E3",
        "data/mobile/calendars/L1/calendars/E4"},
       "calendars",
       {"", "", ""},
       {"", "", ""}},
      {"a/mobile/remainders/", {"data/mobile/calendars/L1/calendars/E2"}, "remainders", {""}, {""}},
      {"a/mobile/messages/", {"mobile/messages/M1/threads/T1"}, "threads", {""}, {""}},
      {"a/mobile/messages/M1/threads/T1/",
       {"messages/M1/threads/T1/messages/X1", "messages/M1/threads/T1/messages/X2"},
       "messages",
       {"", ""},
       {"", ""}},
  };
  // Brings expected texts into the form Members returns: strings in JSON quotes, an empty text as
  // null.
  auto quoted = [](const std::vector<std::string>& texts) {
    std::vector<std::string> out;
    for (const std::string& text : texts) out.push_back(text.empty() ? "null" : JsonText(Json::Value(text)));
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Testing::Answer answer = Get(c.path);
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.headers["Content-Type"], "application/json");
    EXPECT_EQ(Members(answer, "id"), quoted(c.ids));
    EXPECT_EQ(Members(answer, "type"), std::vector<std::string>(c.ids.size(), JsonText(Json::Value(c.type))));
    EXPECT_EQ(Members(answer, "content"), quoted(c.contents));
    EXPECT_EQ(Members(answer, "icon"), quoted(c.icons));
  }
}

TEST_F(CategoryTreeTest, NodesKeepTheItemAndGainWhatTheCategoryShows) {
  Json::Value threads = ParseJson(Get("a/mobile/messages/").body)["data"];
  ASSERT_EQ(threads.size(), 1u);
  EXPECT_EQ(threads[0]["hasChildren"], true);

  // A calendar without metadata is listed with "metadata": null; the stored
  // members stay.
  Json::Value calendars = ParseJson(Get("a/mobile/calendars/").body)["data"];
  ASSERT_EQ(calendars.size(), 3u);
  // This check must come before the next line: the list is not const, so operator[] there would
  // insert a null "metadata" itself and hide a missing one.
  EXPECT_TRUE(calendars[0].isMember("metadata"));
  EXPECT_TRUE(calendars[0]["metadata"].isNull());
  EXPECT_EQ(calendars[1]["metadata"]["AllowedEntityTypes"], 1);

  // The asset's own "content" moves to "contentMeta"; "kind" stays.
  Json::Value assets = ParseJson(Get("a/mobile/photos/").body)["data"];
  ASSERT_EQ(assets.size(), 2u);
  EXPECT_EQ(assets[0]["kind"], 1);
  EXPECT_TRUE(assets[0].isMember("contentMeta"));
  EXPECT_FALSE(assets[0].isMember("hasChildren"));

  Json::Value contacts = ParseJson(Get("a/contacts/").body)["data"];
  ASSERT_EQ(contacts.size(), 3u);
  EXPECT_EQ(contacts[0]["displayName"], "Ann");
}

TEST_F(CategoryTreeTest, ShowChangesMarksWhatTheBackupChanged) {
  // K2 is marked because the second backup stores it again with another name; K3 is new rather
  // than modified and gets no mark. The value "1" has no effect, since the handler compares with
  // "true". The first backup has no earlier state to differ from, so its contacts stay unmarked.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"a/contacts/", {"null", "null", "null"}},
      {"a/contacts/?show_changes=true", {"null", "true", "null"}},
      {"a/contacts/?show_changes=1", {"null", "null", "null"}},
      {"a." + std::to_string(firstBackup_) + "/contacts/?show_changes=true", {"null", "null"}},
  };
  for (const auto& [path, modified] : cases) {
    SCOPED_TRACE(path);
    const Testing::Answer answer = Get(path);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(Members(answer, "modified"), modified);
  }
  EXPECT_EQ(Members(Get("a/contacts/"), "displayName"), (std::vector<std::string>{"\"Ann\"", "\"Bobby\"", "null"}));
}

TEST_F(CategoryTreeTest, EmptyAndFailedLevels) {
  // Offers contacts only and holds the container C1 with no contacts in it. Listing the photos
  // category gives [], while the path straight to the unwritten collection below C1 gives null.
  DeviceArchive("bare", R"({"id": "d", "possibleResources": 1})");
  // A known category without items lists nothing; an unknown one is
  // answered without a body.
  Testing::Answer answer = Get("bare/mobile/photos/");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "{\"data\":[]}\n");
  answer = Get("bare/mobile/contacts/C1/contacts/");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "{\"data\":null}\n");
  for (const std::string path : {"a/mobile/foo/", "a/foo/"}) {
    SCOPED_TRACE(path);
    answer = Get(path);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "");
    EXPECT_TRUE(answer.headers.empty());
  }
  // Failures of the archive are answered with their error document.
  for (const std::string path : {"zz/", "zz/mobile/contacts/", "a/mobile/contacts/C1/"}) {
    // No archive "zz" was put into the session; the third path names the container C1, which is an
    // item and not a collection.
    SCOPED_TRACE(path);
    answer = Get(path);
    EXPECT_GE(answer.status, 400);
    EXPECT_NE(answer.body.find("\"domain\""), std::string::npos) << answer.body;
  }
}

// A deeper path the backup's scheme describes as no collection names nothing
// that could exist: not found, like a collection that is not there, never a
// server error.
TEST_F(CategoryTreeTest, PathsThatNameNoCollectionAreNotFound) {
  // `text` is looked for inside the body, so a case needs only the telling part. Below a thread
  // the handler reads the "messages" collection, hence the suffix in the fourth message. The path
  // with P9 has the form of a collection whose container is not stored, so it gives null data
  // instead of 404.
  const struct {
    std::string path;
    int status;
    std::string text;
  } cases[] = {
      {"a/mobile/photos/x/y/z/", 404, "Item 'mobile/photos/x/y/z' not found"},
      {"a.1/mobile/photos/x/y/", 404, "Item 'mobile/photos/x/y' not found"},
      {"a/mobile/photos/P1/assets/A1/", 404, "Item 'mobile/photos/P1/assets/A1' not found"},
      {"a/mobile/messages/M1/threads/T1/x/", 404, "Item 'mobile/messages/M1/threads/T1/x/messages' not found"},
      {"a/mobile/photos/P9/assets/", 200, "{\"data\":null}\n"},
      {"a/mobile/photos/P1/assets/", 200, "\"id\":\"photos/P1/assets/A1\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const Testing::Answer answer = Get(c.path);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_NE(answer.body.find(c.text), std::string::npos) << answer.body;
  }
}

TEST_F(CategoryTreeTest, EncryptedArchiveNeedsItsAccessToken) {
  session_->PutReadArchiver(u"locked", std::make_shared<EncryptedView>(Reader()));
  const std::string token = Testing::TestSession::NewGuid();
  // The token is sent but not yet granted. The ".3" is cut from the reported id, and no backup 3
  // has to exist because the refusal comes before the tree is read.
  Testing::Answer answer = Get("locked.3/mobile/contacts/", token);
  EXPECT_EQ(answer.status, 403);
  EXPECT_EQ(ParseJson(answer.body),
            ParseJson(R"({"archiveID":"locked","domain":"access","reason":"ArchiveEncrypted"})"));

  session_->GrantAccess(u"locked", token);
  answer = Get("locked/", token);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(Members(answer, "id"), (std::vector<std::string>{"\"contacts\"", "\"videos\"", "\"messages\""}));
  // The grant is tied to the token: the same session without the cookie is still refused.
  EXPECT_EQ(Get("locked/").status, 403);
}

}  // namespace
}  // namespace Http
