/*
 * Drives the data route from request to stored archive and back: the tests write into an open
 * backup of archive "t1", close its archiver, and read the result with GET. The fixture registers
 * the handlers in a store, picks the regular-expression route out of it and calls that handler
 * directly, so the store's own path matching takes no part. Requests go through Send, which waits
 * for the completion, pumps a streamed body and parses the text as JSON. Rows of a write table
 * share one session and one open backup, so their order is part of the test.
 */
#include "mobile/json_data_handlers.h"

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "archive/location_factory_facade.h"
#include "archive/scheme_storage.h"
#include "common/utf8.h"
#include "http/handler_store.h"
#include "http/method.h"
#include "http/request.h"
#include "http/session_test_util.h"
#include "http/waiting_handler.h"
#include "mobile/handler_answer_test_util.h"
#include "mobile/login_session_test_util.h"

namespace ArchiveServer::Handlers {
namespace {

using Http::kMethodDelete;
using Http::kMethodGet;
using Http::kMethodHead;
using Http::kMethodPost;
using Http::kMethodPut;

// Has two uses. A response without a Body object leaves this text in Answer::body, while a table
// row uses it to ask for an empty string. A row with kNoBody therefore passes only when the
// response has a body object that yields no bytes.
constexpr const char* kNoBody = "<no body>";

// Keeps every byte written; each write completes at once.
class CollectingStream final : public Http::Streams::WriteStream {
 public:
  Common::Error Flush() override { return Common::Error(); }
  Common::Error Cancel(Common::Error) override { return Common::Error(); }
  Common::Error Close() override { return Common::Error(); }
  // Copies the blocks before telling the handler, so the bytes are complete when the writer hears
  // of success. The handler runs on the caller's stack, before Write returns.
  void Write(std::vector<Http::DataBlock> blocks, std::shared_ptr<Http::Streams::AsyncWriteHandler> handler) override {
    for (const Http::DataBlock& block : blocks)
      bytes.append(reinterpret_cast<const char*>(block.data.get()), block.size);
    handler->OnWritten(Common::Error());
  }
  // Has no lock of its own: Send reads it only after BodyEnd::Wait has returned, and the mutex
  // taken there makes the writes that preceded OnWritten visible.
  std::string bytes;
};

// Told once when a body ends.
class BodyEnd final : public Http::Streams::AsyncWriteHandler {
 public:
  // May run on another thread than Wait. The error is stored before done_ under one lock, so a
  // waiter cannot see the end without its error. Notifying with the lock still held matters
  // because the object lives on Send's stack: the waiter cannot leave Wait, and so destroy the
  // condition variable, while notify_all is running.
  void OnWritten(Common::Error error) override {
    std::lock_guard<std::mutex> lock(mutex_);
    error_ = std::move(error);
    done_ = true;
    changed_.notify_all();
  }
  Common::Error Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate covers a body that ended before Wait was called, as happens when the whole
    // body is written synchronously, as well as spurious wake-ups.
    changed_.wait(lock, [&] { return done_; });
    return error_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  // Not set back to false, so one BodyEnd serves one body.
  bool done_ = false;
  Common::Error error_;
};

// Finds the data route's registration.
class RouteFinder final : public Http::Server::HandlerVisitor {
 public:
  // Simple and wildcard registrations are passed over; only a regular-expression route can fill
  // found.
  void OnHandler(const Http::Server::SimplePath&, std::int32_t, Http::Server::RequestHandler&) override {}
  void OnHandler(const Http::Server::WildcardPath&, std::int32_t, Http::Server::RequestHandler&) override {}
  // A later regular-expression route would overwrite an earlier one, so the finder suits a store
  // that holds a single such route. The first test checks the pattern that was kept.
  void OnHandler(const Http::Server::RegexPath& path, std::int32_t, Http::Server::RequestHandler& handler) override {
    pattern = path.pattern;
    method = path.method;
    found = &handler;
  }
  std::string pattern;
  std::uint8_t method = 0;
  // A bare pointer to a handler reached through the store: usable only while the fixture's store_
  // exists. Null means that no regular-expression route was visited.
  Http::Server::RequestHandler* found = nullptr;
};

// What Send collected. With no response at all, status stays 0 and body stays kNoBody, so later
// expectations fail instead of dereferencing a null response.
struct Answer {
  int status = 0;
  std::map<std::string, std::string> headers;
  std::string body = kNoBody;
  // Kept apart from status because a refusal both answers the client and completes with an error.
  Common::Error completion;
  Json::Value json;

  // Finds a name only in the spelling the collector stored. The "<absent>" text lets a test tell a
  // missing header from an empty one.
  std::string Header(const std::string& name) const {
    const auto found = headers.find(name);
    return found == headers.end() ? "<absent>" : found->second;
  }
};

// The data route over engine archives of one login session: the handlers as
// the route table registers them, reached with the session's cookie.
class JsonDataHandlersTest : public Http::Testing::LoginSessionTest {
 protected:
  JsonDataHandlersTest() : manager_(std::make_shared<Http::Testing::TestSessionManager>(history_.GetCurrent())) {
    // Archives written with the embedded schemes.
    const ArchiveSchemeMap schemes = LoadArchiveSchemes({"v2", "v3"});
    // The same scheme map goes to the location factory and, below, to the session. It covers v2
    // and v3 only; the tests use version 4 as the one without a scheme.
    facade_ = std::make_shared<LocationFactoryFacade>(factory_, schemes, Common::ConvertFromUtf8(Root()));
    Http::SessionParameters parameters = Parameters("alice");
    parameters.schemes = schemes;
    session_ = Http::CreateSessionImpl(parameters);
    manager_->AddSession(session_);
    // Must precede Visit, which shows the visitor only what the store already holds.
    RegisterJsonDataHandlers(*store_, manager_);
    store_->Visit(route_);
  }

  void SetUp() override {
    // Checked here and not in the constructor, because gtest's ASSERT macros return from the
    // function and cannot be used in a constructor. A fatal failure in SetUp also keeps the test
    // body from running with a null handler.
    ASSERT_NE(route_.found, nullptr);
    std::string token;
    // Creates the archive but opens no backup; the write test relies on that for its first answer,
    // 410.
    ASSERT_EQ(session_->CreateArchive(u"t1", "", {}, token, 2, "mobile", ""),
              Http::EncryptedArchiveAccessResult::Success);
  }

  // Queued work answers before its worker lets it go; wait for the worker's
  // last reference so that nothing outlives the fixture.
  ~JsonDataHandlersTest() override {
    // The store goes first, so that references to manager_ held through it no longer count. The
    // loop then waits until the fixture's reference is the only one left, for about 2000 x 5 ms =
    // 10 s at the least before it gives up, so a stuck worker cannot hang the test run here.
    store_.reset();
    for (int i = 0; i < 2000 && manager_.use_count() > 1; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // Sends one request and collects the answer; a body the engine would pump
  // is pumped to its end.
  Answer Send(std::uint8_t method, const std::string& url, const std::string& body = "",
              std::map<std::string, std::string> headers = {}) {
    // Replaces a Cookie the caller may have passed, so each request sent here belongs to the
    // fixture's session. The headers are taken by value to allow this.
    headers["Cookie"] = "qvj-session-id=" + session_->GetId();
    auto request = std::make_unique<Http::SimpleRequest>(Http::kHttp11, method, url, headers,
                                                         std::make_unique<Http::StringBody>(body));
    std::unique_ptr<Http::Response> slot;
    Http::Async::WaitingHandler completion;
    // The answer may come from a worker thread that fills slot and signals completion. Both are
    // locals, so Send must not return before Wait has come back.
    const std::shared_ptr<Http::Async::Job> job = route_.found->Handle(std::move(request), slot, completion);
    try {
      completion.Wait();
    } catch (const Common::Error&) {
      // Refusals complete with their error after answering.
    }
    Answer answer;
    // Fetches the error that Wait threw and the catch dropped, so that a test can check its code,
    // as the one for HEAD on a collection does.
    answer.completion = completion.GetError();
    // ADD_FAILURE is used because the fatal macros cannot return a value from a non-void function.
    if (!slot) {
      ADD_FAILURE() << "no answer for " << url;
      return answer;
    }
    answer.status = slot->GetStatus();
    Http::Testing::HeaderCollector collector;
    slot->GetHeaders().Visit(collector);
    answer.headers = std::move(collector.headers);
    Http::Body* content = slot->GetBody();
    if (content == nullptr) return answer;
    // Three kinds of body are told apart. One held in memory gives a pointer and is copied with
    // its size, so zero bytes inside survive. A null pointer with an unknown size means the body
    // must be streamed. A null pointer with a known size counts as empty.
    if (const auto* data = reinterpret_cast<const char*>(content->GetData(UINT64_MAX))) {
      answer.body.assign(data, content->GetSize());
    } else if (!content->IsSizeKnown()) {
      CollectingStream stream;
      BodyEnd end;
      (void)content->Write(stream, end);
      // Waiting inside this block is required: stream and end are destroyed at its close, while
      // the body may still be writing into them from another thread.
      EXPECT_TRUE(end.Wait().IsSuccess()) << url;
      answer.body = stream.bytes;
    } else {
      answer.body.clear();
    }
    // The parse result is ignored, since many answers are plain text, binary or empty. The json
    // member means something only when the body is JSON.
    Json::Reader().parse(answer.body, answer.json);
    return answer;
  }

  // Opens a backup of "t1" (differential: over the last one); gives its number.
  std::uint64_t OpenBackup(bool differential = false) {
    // The 2 is the version the backup is opened under; another test passes 4 here and expects a
    // throw.
    session_->EnsureWriteArchiverCreated(u"t1", differential, 2);
    SliceInfo opened;
    EXPECT_TRUE(session_->FindReadWriteArchiver(u"t1")->FindOpenedSlice(opened));
    // This id is the backup number that a path may carry after the archive id, as in "t1."
    // followed by the number.
    return opened.id;
  }

  // Answers 200, or fails the test.
  Json::Value Ok(std::uint8_t method, const std::string& url, const std::string& body = "") {
    // Accepts 200 alone, so binary writes, which answer 204, go through Send instead. A wrong
    // status is recorded but does not stop the caller, which then goes on with whatever JSON was
    // parsed.
    const Answer answer = Send(method, url, body);
    EXPECT_EQ(answer.status, 200) << url << ": " << answer.body;
    return answer.json;
  }

  // Keeps the listing's order and puts a space after each id, so one string comparison checks
  // members, order and count: "C1 C2 C5 ". An empty list gives "", and so does a null value, such
  // as a "data" member that is absent.
  static std::string Ids(const Json::Value& list) {
    std::string ids;
    for (const Json::Value& item : list) ids += item["id"].asString() + " ";
    return ids;
  }

  std::shared_ptr<Http::SessionImpl> session_;
  std::shared_ptr<Http::Testing::TestSessionManager> manager_;
  std::unique_ptr<Http::Server::HandlerStore> store_ = std::make_unique<Http::Server::HandlerStore>();
  RouteFinder route_;
};

// What a write answers: status, a text of the body (kNoBody: an empty body).
struct WriteCase {
  const char* name;
  std::uint8_t method;
  std::string url;
  std::string body;
  int status;
  std::string text;
};

// Looks for the text anywhere in the body, so a row names only the telling part of a message. An
// expected "" would match whatever was answered, because find("") succeeds at 0; a row that wants
// an empty body must use kNoBody.
void ExpectAnswer(const Answer& answer, int status, const std::string& text) {
  EXPECT_EQ(answer.status, status) << answer.body;
  if (text == kNoBody) {
    EXPECT_EQ(answer.body, "");
  } else {
    EXPECT_NE(answer.body.find(text), std::string::npos) << answer.body;
  }
}

// The route is registered for any method, so the 404 for DELETE comes from the handler itself and
// not from a failed lookup in the store.
TEST_F(JsonDataHandlersTest, TheRouteTakesEveryMethodAndAnswersOthers404) {
  EXPECT_EQ(route_.pattern, "^(/v[0-9]+)?/backups/.*/data/.*/$");
  EXPECT_EQ(route_.method, Http::kMethodAny);
  const Answer answer = Send(kMethodDelete, "/backups/t1/data/mobile/contacts/");
  EXPECT_EQ(answer.status, 404);
  EXPECT_EQ(answer.body, "");
}

TEST_F(JsonDataHandlersTest, WritesOfAnOpenBackupAnswerWhatWasStored) {
  const std::string contacts = "/backups/t1/data/mobile/contacts/";
  const std::string vcard = "/backups/t1/data/mobile/contacts/C1/contacts/K1/vcard/body/";
  // Before any backup is open.
  ExpectAnswer(Send(kMethodPost, contacts, R"({"id": "C1"})"), 410, "Backup session not started.");
  // Needed for the row that writes to "t1." plus this number. It is refused with 410 although the
  // number is that of the open backup: writes have to name the archive by its bare id.
  const std::uint64_t slice = OpenBackup();

  // In order: each case sees what the ones above it stored. A refusal does not
  // hold up the archive's queue: the next request of the table runs.
  const WriteCase cases[] = {
      {"one object", kMethodPost, contacts, R"({"id": "C1"})", 200, R"("id":"C1")"},
      {"PUT writes like POST", kMethodPut, contacts, R"({"id": "C2"})", 200, R"("id":"C2")"},
      {"a list", kMethodPost, contacts + "C1/contacts/",
       R"([{"id": "K1", "displayName": "Ann", "vcard": {}}, {"id": "K2", "vcard": {}}])", 200,
       R"([{"displayName":"Ann","id":"K1")"},
      {"a binary", kMethodPost, vcard, "BEGIN:VCARD", 204, kNoBody},
      {"body not JSON", kMethodPost, contacts, "{\"id\": ", 400, "Failed to read JSON data from request body."},
      {"device not an object", kMethodPost, "/backups/t1/data/mobile/device/", "[1]", 400,
       "Failed to read JSON data from request body."},
      {"empty collection", kMethodPost, contacts, "[]", 400, "Can not put empty collection:"},
      {"action in upper case", kMethodPost, contacts + "?action=ADD", R"({"id": "C3"})", 500, "Unknown action"},
      {"item unknown to the scheme", kMethodPost, "/backups/t1/data/mobile/nothing/", "{}", 500,
       "Failed to get collection 'nothing'"},
      {"no archive id", kMethodPost, "/backups//data/mobile/contacts/", "{}", 400, "Archive ID is empty."},
      {"a backup number names another queue", kMethodPost,
       "/backups/t1." + std::to_string(slice) + "/data/mobile/contacts/", R"({"id": "C4"})", 410,
       "Backup session not started."},
      {"version 4 serialises nothing", kMethodPost, "/v4" + contacts, R"({"id": "C5"})", 204, kNoBody},
      {"truncate to a bad size", kMethodPost, vcard + "?action=truncate&size=zz", "", 400,
       "Truncate not possible due to bad size value format."},
      {"truncate to a hexadecimal size", kMethodPost, vcard + "?action=truncate&size=0x4", "", 204, kNoBody},
      {"complete reads no body of a json item", kMethodPost, contacts + "C1/contacts/K1/?action=complete", "not JSON",
       204, kNoBody},
      {"chunk without size", kMethodPost, "/backups/t1/data/mobile/photos/P1/assets/A1/chunks/", R"([{"offset": 0}])",
       500, "Chunk has empty size"},
      {"chunk links", kMethodPost, "/backups/t1/data/mobile/photos/P1/assets/A1/chunks/",
       R"([{"offset": 0, "size": 10}])", 200, R"("body":"../content/body/?offset=0&size=10")"},
  };
  // Send returns only after the request has completed, so a row can rely on what earlier rows
  // stored: the chunk rows come last, and both truncate rows find the binary written further up.
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer answer = Send(c.method, c.url, c.body);
    ExpectAnswer(answer, c.status, c.text);
    // Written objects are answered without a content type.
    if (c.status == 200) {
      EXPECT_EQ(answer.Header("Content-Type"), "<absent>");
    }
  }

  session_->CloseReadWriteArchiver(u"t1", true);
  const Answer truncated = Send(kMethodGet, vcard);
  EXPECT_EQ(truncated.status, 200);
  // The binary row stored "BEGIN:VCARD", 11 bytes. The size "zz" was refused and changed nothing;
  // "0x4" was read as hexadecimal and cut it to the first 4 bytes.
  EXPECT_EQ(truncated.body, "BEGI");
  // C3 is missing because "ADD" is not a known action, C4 because its path carried a backup
  // number. C5 is present: the 204 under "/v4" means stored but not serialised in the answer.
  EXPECT_EQ(Ids(Ok(kMethodGet, contacts)["data"]), "C1 C2 C5 ");
}

// Writing the device has two effects besides storing it: the client's modificationTag is replaced,
// and displayName is copied into the archive's metadata.
TEST_F(JsonDataHandlersTest, TheDeviceGetsTheServersTimeAndNamesTheArchive) {
  OpenBackup();
  const std::string device = "/backups/t1/data/mobile/device/";
  const Json::Value written =
      Ok(kMethodPost, device, R"({"id": "d1", "displayName": "Ann's phone", "modificationTag": "old"})");
  EXPECT_EQ(written["id"].asString(), "d1");
  const std::string tag = written["modificationTag"].asString();
  EXPECT_NE(tag, "old");
  // The time itself cannot be predicted, so only its form is checked: 24 characters, milliseconds
  // included, with a closing Z.
  EXPECT_EQ(tag.size(), std::string("2017-03-04T05:06:07.890Z").size()) << tag;
  EXPECT_EQ(tag.back(), 'Z');
  // Read from the archiver that is still open, so the name must be set by the write itself and not
  // only when the backup is closed.
  EXPECT_EQ(session_->FindReadWriteArchiver(u"t1")->GetMeta(MetaId::DisplayName), u"Ann's phone");

  // A device without a name clears it.
  Ok(kMethodPost, device, R"({"id": "d1"})");
  EXPECT_EQ(session_->FindReadWriteArchiver(u"t1")->GetMeta(MetaId::DisplayName), u"");
  Ok(kMethodPost, device, R"({"id": "d1", "displayName": "J\u00fcrgen"})");
  session_->CloseReadWriteArchiver(u"t1", true);
  bool passwordRequired = false;
  EXPECT_EQ(session_->GetUnlockedReadArchiver(u"t1", "", passwordRequired)->GetMeta(MetaId::DisplayName),
            u"J\u00fcrgen");
  EXPECT_EQ(Ok(kMethodGet, device)["modificationTag"].asString().size(), tag.size());
}

// Binary writes reach only objects the open backup holds, stay inside the
// declared size, and complete waits for the whole binary; a refused request
// writes nothing.
TEST_F(JsonDataHandlersTest, WritesStayInsideObjectsTheBackupHolds) {
  // No backup is opened under a version without a scheme.
  EXPECT_THROW(session_->EnsureWriteArchiverCreated(u"t1", false, 4), Common::Error);
  // The failed attempt must leave no archiver behind that later requests could write into.
  EXPECT_EQ(session_->FindReadWriteArchiver(u"t1"), nullptr);
  OpenBackup();
  const std::string data = "/backups/t1/data/mobile/";
  const std::string assets = data + "photos/P1/assets/";
  const std::string body = assets + "A1/content/body/";
  // One message serves several refusals: a range past the declared size, and a body longer or
  // shorter than the size given in the query.
  const std::string beyond = "The given 'size/offset' range is bigger than binary size";
  // The parent has to be stored first; an asset below a photo the backup lacks is answered 404, as
  // the P9 rows show.
  Ok(kMethodPost, data + "photos/", R"({"id": "P1"})");
  // Declares 10 bytes, and the ranges below are measured against that: offset 8 with size 3 ends
  // at 11 and is refused. The offset 9223372036854775807 plus 3 leaves the signed 64-bit range, so
  // the check must not let the sum wrap round to a small or negative number.
  Ok(kMethodPost, assets, R"({"id": "A1", "content": {"size": 10}})");
  // In order: each case sees what the ones above it stored.
  const WriteCase cases[] = {
      {"a piece of a missing object", kMethodPost, assets + "zz/content/body/?offset=0&size=3", "abc", 404,
       "Item 'mobile/photos/P1/assets/zz' not found"},
      {"a piece below a missing collection", kMethodPost, data + "photos/P9/assets/A1/content/body/", "abc", 404,
       "Item 'mobile/photos/P9/assets/A1' not found"},
      {"truncating a missing object", kMethodPost, assets + "zz/content/body/?action=truncate&size=4", "", 404,
       "not found"},
      {"an object below a missing object", kMethodPost, data + "photos/P9/assets/", R"({"id": "A9", "content": {}})",
       404, "Item 'mobile/photos/P9' not found"},
      {"an object at its path below a missing object", kMethodPost, data + "photos/P9/assets/A9/",
       R"({"id": "A9", "content": {}})", 404, "Item 'mobile/photos/P9' not found"},
      {"truncating past the declared size", kMethodPost, body + "?action=truncate&size=11", "", 400, beyond},
      {"truncating to 2^64 - 1", kMethodPost, body + "?action=truncate&size=18446744073709551615", "", 400, beyond},
      {"complete of a missing object", kMethodPost, assets + "?action=complete", R"([{"id": "zz"}, {"id": "A1"}])", 404,
       "Item 'mobile/photos/P1/assets/zz' not found"},
      {"offset at the top", kMethodPost, body + "?offset=9223372036854775807&size=3", "abc", 400, beyond},
      {"past the declared size", kMethodPost, body + "?offset=8&size=3", "abc", 400, beyond},
      {"body longer than its size", kMethodPost, body + "?offset=0&size=2", "abc", 400, beyond},
      {"body shorter than its size", kMethodPost, body + "?offset=0&size=4", "abc", 400, beyond},
      {"whole body longer than declared", kMethodPost, body, "0123456789A", 400, beyond},
      {"first piece", kMethodPost, body + "?offset=0&size=3", "abc", 204, kNoBody},
      {"complete with nothing after the first piece", kMethodPost, assets + "?action=complete", R"([{"id": "A1"}])",
       409, "missing offset=3&size=7"},
      {"last piece", kMethodPost, body + "?offset=6&size=4", "ghij", 204, kNoBody},
      {"complete with a hole", kMethodPost, assets + "A1/?action=complete", "", 409, "missing offset=3&size=3"},
      {"middle piece", kMethodPost, body + "?offset=3&size=3", "def", 204, kNoBody},
      {"complete", kMethodPost, assets + "?action=complete", R"([{"id": "A1"}])", 200, R"("id":"A1")"},
  };
  // The pieces trace how missing ranges are found. After "abc" at 0, complete reports
  // offset=3&size=7, which also shows that the refused writes before it left nothing behind there.
  // After "ghij" at 6 the hole is offset=3&size=3. "def" at 3 fills it, and complete then
  // succeeds.
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectAnswer(Send(c.method, c.url, c.body), c.status, c.text);
  }
  session_->CloseReadWriteArchiver(u"t1", true);
  const Answer read = Send(kMethodGet, body);
  EXPECT_EQ(read.status, 200);
  EXPECT_EQ(read.body, "abcdefghij");
  // The asset "zz" must not appear: neither the refused pieces nor the refused truncate and
  // complete may create the object they name.
  EXPECT_EQ(Ids(Ok(kMethodGet, assets)["data"]), "A1 ");
}

// An object is stored only when a listing can read it back: the object and
// every member the scheme keeps as an embedded resource are objects or null.
// A refused write stores nothing, not even the valid elements of its list.
TEST_F(JsonDataHandlersTest, ObjectsThatNoListingCouldReadAreRefused) {
  OpenBackup();
  const std::string data = "/backups/t1/data/mobile/";
  const std::string assets = data + "photos/P1/assets/";
  // Has to match the server's message letter for letter; each row appends the JSON type that was
  // found in place of an object.
  const std::string expected = "Invalid json type. Expected object, recieved ";
  // P1 exists so that the asset rows fail for their value and not for a missing parent. The vCard
  // row has no such parent, as C1 is not stored in this test, and still expects 400: the type
  // check comes before the check for the parent.
  Ok(kMethodPost, data + "photos/", R"({"id": "P1"})");
  const WriteCase cases[] = {
      {"content a number", kMethodPost, assets, R"({"id": "B1", "content": 5})", 400, expected + "int"},
      {"content a text", kMethodPost, assets, R"({"id": "B2", "content": "x"})", 400, expected + "string"},
      {"content a list", kMethodPost, assets, R"({"id": "B3", "content": [{}]})", 400, expected + "array"},
      {"thumbnail a truth value", kMethodPost, assets, R"({"id": "B4", "content": {}, "thumbnail": true})", 400,
       expected + "boolean"},
      {"the second element of a list", kMethodPost, assets,
       R"([{"id": "B5", "content": {}}, {"id": "B6", "content": 1.5}])", 400, expected + "real"},
      {"an object written at its own path", kMethodPost, assets + "B7/", "7", 400, expected + "int"},
      {"a folder's root reference", kMethodPost, data + "photos/", R"({"id": "P2", "root": 3})", 400, expected + "int"},
      {"a contact's vCard", kMethodPost, "/backups/t1/data/mobile/contacts/C1/contacts/",
       R"({"id": "K1", "vcard": "BEGIN"})", 400, expected + "string"},
      {"content null", kMethodPost, assets, R"({"id": "A2", "content": null})", 200, R"("id":"A2")"},
      {"content an object", kMethodPost, assets, R"({"id": "A1", "content": {"size": 0}})", 200, R"("id":"A1")"},
  };
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectAnswer(Send(c.method, c.url, c.body), c.status, c.text);
  }
  session_->CloseReadWriteArchiver(u"t1", true);
  // B5 was valid but shared a list with B6, so neither is stored. A2 was written before A1, yet A1
  // is listed first: the listing does not follow the order of writing.
  EXPECT_EQ(Ids(Ok(kMethodGet, assets)["data"]), "A1 A2 ");
  EXPECT_EQ(Ids(Ok(kMethodGet, data + "photos/")["data"]), "P1 ");
}

// An item that a stray write left without properties (as older servers let
// one do) is left out of listings instead of failing them.
TEST_F(JsonDataHandlersTest, ListingsSkipItemsWithoutProperties) {
  OpenBackup();
  const std::string assets = "/backups/t1/data/mobile/photos/P1/assets/";
  Ok(kMethodPost, "/backups/t1/data/mobile/photos/", R"({"id": "P1"})");
  // A1 and A3 leave room for the stray A2 between them, so the listing has to step over it and go
  // on, not merely stop early.
  Ok(kMethodPost, assets, R"([{"id": "A1", "content": {}}, {"id": "A3", "content": {}}])");
  const std::shared_ptr<ReadWriteArchiver> archiver = session_->FindReadWriteArchiver(u"t1");
  const std::string stray = archiver->GetBackupScheme()->GetStoragePath("mobile/photos/P1/assets/A2");
  // Goes straight to the archiver with the storage path, because the route would answer 404 for a
  // binary write to an object the backup lacks. A2 thus gets a stream size but no properties.
  archiver->SetStreamSize(Common::ConvertFromUtf8(stray), 0, 5);
  session_->CloseReadWriteArchiver(u"t1", true);
  EXPECT_EQ(Ids(Ok(kMethodGet, assets)["data"]), "A1 A3 ");
  // A page counts only objects.
  const Json::Value page = Ok(kMethodGet, assets + "?limit=2");
  // If A2 counted towards the limit of 2, the page would hold A1 alone.
  EXPECT_EQ(Ids(page["data"]), "A1 A3 ");
}

// Although sent as POST, get_by_ids needs no open backup: the requests run after the archiver is
// closed, where a write would get 410. Objects come back in the order asked for, "k2 k1 ", and one
// unknown id fails the whole request with 404 unless existing_only=true drops it.
TEST_F(JsonDataHandlersTest, GetByIdsReadsABackupWithoutASession) {
  const std::uint64_t slice = OpenBackup();
  Ok(kMethodPost, "/backups/t1/data/mobile/contacts/", R"({"id": "C1"})");
  Ok(kMethodPost, "/backups/t1/data/mobile/contacts/C1/contacts/",
     R"([{"id": "k1", "vcard": {}}, {"id": "a/b", "vcard": {}}, {"id": "k2", "vcard": {}}])");
  session_->CloseReadWriteArchiver(u"t1", true);
  const std::string read = "/backups/t1/data/mobile/contacts/C1/contacts/?action=get_by_ids";
  // Unlike a write, this action accepts a backup number after the archive id.
  const std::string numbered =
      "/backups/t1." + std::to_string(slice) + "/data/mobile/contacts/C1/contacts/?action=get_by_ids";
  const struct {
    std::string url;
    std::string body;
    int status;
    std::string ids;  // or a text of the error answer
  } cases[] = {
      {read, R"([{"id": "k2"}, {"id": "k1"}])", 200, "k2 k1 "},
      {numbered, R"([{"id": "k1"}])", 200, "k1 "},
      {read, R"([{"id": "k1"}, {"id": "zz"}])", 404, kNoBody},
      {read + "&existing_only=true", R"([{"id": "k1"}, {"id": "zz"}])", 200, "k1 "},
      // Ids are escaped like stored ones.
      {read, R"([{"id": "a/b"}])", 200, "a/b "},
      {read + "&existing_only=true", R"([{"id": "../k2"}, {"id": "x/../k1"}])", 200, ""},
      {read, R"({"id": "k1"})", 400, "Invalid JSON format for get_by_ids action."},
      {read, "[", 400, "Failed to read JSON data from request body."},
      {"/backups//data/mobile/contacts/?action=get_by_ids", "[]", 400, "Archive ID is empty."},
  };
  // The ids with slashes matter most. "a/b" is found because it is escaped the same way as when it
  // was stored, while "../k2" and "x/../k1" are looked up as plain ids and match nothing, instead
  // of leading to k2 or k1.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " " + c.body);
    const Answer answer = Send(kMethodPost, c.url, c.body);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    if (c.status == 200) {
      // An exact match, order included. The expected "" stands for a successful answer without
      // objects.
      EXPECT_EQ(Ids(answer.json["data"]), c.ids);
    } else {
      ExpectAnswer(answer, c.status, c.ids);
    }
  }
}

TEST_F(JsonDataHandlersTest, ReadsAnswerByTheItemsKindAndTheQuery) {
  const std::uint64_t first = OpenBackup();
  std::string bytes(100, '\0');
  // Each byte equals its own offset, so a wrong range shows at once: "bytes=-10" must give the
  // values 90 to 99, and offset=1&size=2 the values 1 and 2. Byte 0 is a zero, which checks that
  // no step treats the data as a C string.
  for (int i = 0; i < 100; ++i) bytes[i] = static_cast<char>(i);
  const std::string data = "/backups/t1/data/mobile/";
  Ok(kMethodPost, data + "contacts/", R"({"id": "C1"})");
  Ok(kMethodPost, data + "contacts/C1/contacts/",
     R"([{"id": "K1", "displayName": "Ann", "vcard": {}}, {"id": "K2", "vcard": {}}])");
  EXPECT_EQ(Send(kMethodPost, data + "contacts/C1/contacts/K1/vcard/body/", bytes).status, 204);
  Ok(kMethodPost, data + "photos/", R"({"id": "P1"})");
  Ok(kMethodPost, data + "photos/P1/folders/", R"({"id": "F1"})");
  // F11 lies inside F1, so a listing of the top folders reaches it only when it descends.
  Ok(kMethodPost, data + "photos/P1/folders/F1/folders/", R"({"id": "F11"})");
  session_->CloseReadWriteArchiver(u"t1", true);
  // The second backup deletes K2.
  OpenBackup(true);
  // The differential backup records only this deletion, so K1 and its vCard must still be read
  // from the first one. K2 is hidden in the latest backup but remains visible under the first
  // backup's number.
  EXPECT_EQ(Send(kMethodPost, data + "contacts/C1/contacts/?action=delete", R"({"id": "K2"})").status, 200);
  session_->CloseReadWriteArchiver(u"t1", true);

  const std::string contacts = data + "contacts/C1/contacts/";
  const std::string vcard = contacts + "K1/vcard/body/";
  const struct {
    const char* name;
    std::uint8_t method;
    std::string url;
    std::map<std::string, std::string> headers;
    int status;
    std::string ids;  // a JSON answer's "data" ids, or a text of its body
  } cases[] = {
      {"latest backup", kMethodGet, contacts, {}, 200, "K1 "},
      {"first backup by number",
       kMethodGet,
       "/backups/t1." + std::to_string(first) + "/data/mobile/contacts/C1/contacts/",
       {},
       200,
       "K1 K2 "},
      {"deleted shown", kMethodGet, contacts + "?show_deleted=true", {}, 200, "K1 K2 "},
      {"changes shown with the deleted", kMethodGet, contacts + "?show_changes=true", {}, 200, "K1 K2 "},
      {"flags are case-sensitive", kMethodGet, contacts + "?show_deleted=TRUE", {}, 200, "K1 "},
      {"paged", kMethodGet, contacts + "?limit=1&show_deleted=true", {}, 200, "K1 "},
      {"one object", kMethodGet, contacts + "K1/", {}, 200, "Ann"},
      {"missing object", kMethodGet, contacts + "K9/", {}, 404, "not found"},
      {"tree", kMethodGet, data + "photos/P1/folders/?recursive=true", {}, 200, "F1 "},
      {"flat list", kMethodGet, data + "photos/P1/folders/?recursive=true&as_list=true", {}, 200, "F1 F11 "},
      {"as_list alone", kMethodGet, data + "photos/P1/folders/?as_list=true", {}, 200, "F1 "},
      {"HEAD on a collection", kMethodHead, contacts, {}, 400, kNoBody},
      {"version 4", kMethodGet, "/v4" + contacts, {}, 404, "JSON data is empty."},
      {"no archive id", kMethodGet, "/backups//data/mobile/contacts/", {}, 404, "Invalid archive ID."},
      {"unknown item", kMethodGet, data + "nothing/", {}, 500, "Failed to get collection 'nothing'"},
      {"binary", kMethodGet, vcard, {}, 200, bytes},
      {"HEAD on a binary", kMethodHead, vcard, {}, 200, ""},
      {"Range header", kMethodGet, vcard, {{"Range", "bytes=-10"}}, 206, bytes.substr(90)},
      {"offset and size before the header",
       kMethodGet,
       vcard + "?offset=1&size=2",
       {{"Range", "bytes=-10"}},
       200,
       bytes.substr(1, 2)},
      {"offset not a number",
       kMethodGet,
       vcard + "?offset=abc",
       {{"Range", "bytes=0-1"}},
       500,
       "Invalid 'offset' query value"},
      {"range past the end",
       kMethodGet,
       vcard + "?offset=90&size=20",
       {},
       400,
       "The given 'size/offset' range is bigger than binary size"},
  };
  // The rows also fix which input wins. Query offset and size override the Range header and answer
  // 200, not 206; a malformed offset gives an error instead of falling back to the header.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer answer = Send(c.method, c.url, "", c.headers);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    // The comparison follows the kind of answer. A JSON list must have exactly the expected ids; a
    // single object or a JSON error needs only to contain the text; other content, such as the
    // binary, must be equal byte for byte.
    if (c.status == 200 && answer.Header("Content-Type") == "application/json") {
      // A single object has no "data" member, so the answer itself is taken and, not being an
      // array, is searched as text.
      const Json::Value& list = answer.json.isMember("data") ? answer.json["data"] : answer.json;
      if (list.isArray()) {
        EXPECT_EQ(Ids(list), c.ids);
      } else {
        EXPECT_NE(answer.body.find(c.ids), std::string::npos) << answer.body;
      }
    } else if (c.ids == kNoBody) {
      EXPECT_EQ(answer.body, "");
    } else if (answer.Header("Content-Type") == "application/json") {
      EXPECT_NE(answer.body.find(c.ids), std::string::npos) << answer.body;
    } else {
      EXPECT_EQ(answer.body, c.ids);
    }
  }

  // Only the tree nests the inner folder (in the layout that shows nesting).
  const std::string folders = "/v3" + data + "photos/P1/folders/";
  // Searches the raw text because Ids looks at the top level only and would miss a nested F11. The
  // second request shows that as_list does not descend without recursive.
  EXPECT_NE(Send(kMethodGet, folders + "?recursive=true").body.find("\"F11\""), std::string::npos);
  EXPECT_EQ(Send(kMethodGet, folders + "?as_list=true").body.find("\"F11\""), std::string::npos);

  // The binary's answer names it; HEAD tells its size.
  const Answer binary = Send(kMethodGet, vcard, "", {{"Range", "bytes=0-9"}});
  // A header range is inclusive at both ends: 0-9 is ten bytes out of 100.
  EXPECT_EQ(binary.Header("Content-Range"), "bytes 0-9/100");
  EXPECT_EQ(binary.Header("Content-Type"), "text/x-vcard");
  // The file name is built from K1's displayName, "Ann".
  EXPECT_EQ(binary.Header("Content-Disposition"), "attachment; filename=\"Ann.vcf\"");
  // HEAD reports the full size of 100 although its body is empty.
  EXPECT_EQ(Send(kMethodHead, vcard).Header("Content-Length"), "100");
  // A HEAD that cannot be answered completes with the missing-file error.
  EXPECT_EQ(Send(kMethodHead, contacts).completion.GetCode(), 0x40011u);
}

// A listing's answer byte for byte: the objects with their embedded vCard
// links, the flags and link queries of show_deleted and show_changes, the next
// page's link, in the flat and the wrapped layout.
TEST_F(JsonDataHandlersTest, AListingAnswersTheseExactBytes) {
  OpenBackup();
  const std::string data = "/backups/t1/data/mobile/";
  Ok(kMethodPost, data + "contacts/", R"({"id": "C1"})");
  // The ids and values are chosen for their effect on the bytes. "K 2" contains a space, so its
  // links use a "~" name in place of the id, and it is listed after K3 because "~" sorts behind
  // "K". The accented letter must come back as an escape, and 1 and 2.5 must keep their number
  // forms.
  Ok(kMethodPost, data + "contacts/C1/contacts/",
     R"([{"id": "K1", "displayName": "Ann \u00e9", "vcard": {}}, {"id": "K 2", "n": [1, 2.5], "vcard": {}}, {"id": "K3", "vcard": {}}])");
  session_->CloseReadWriteArchiver(u"t1", true);
  OpenBackup(true);
  EXPECT_EQ(Send(kMethodPost, data + "contacts/C1/contacts/?action=delete", R"({"id": "K3"})").status, 200);
  session_->CloseReadWriteArchiver(u"t1", true);
  const std::string contacts = data + "contacts/C1/contacts/";
  // The rows differ in where the query is repeated. show_deleted returns only in the next page's
  // link, show_changes also in each object's links. K3, deleted in the second backup, is marked
  // "modified" only under show_changes. The "/v3" layout wraps each object in "item" and lists its
  // links by name instead of embedding the vCard.
  const struct {
    std::string url;
    std::string body;
  } cases[] = {
      {contacts,
       R"({"data":[{"displayName":"Ann \u00e9","id":"K1","link":"K1/","links":{"vcard":"K1/vcard/"},"vcard":{"link":"K1/vcard/","links":{"body":"K1/vcard/body/"}}},)"
       R"({"id":"K 2","link":"~p0hjDMVo6jtJFG0UhWQMpA/","links":{"vcard":"~p0hjDMVo6jtJFG0UhWQMpA/vcard/"},"n":[1,2.5],"vcard":{"link":"~p0hjDMVo6jtJFG0UhWQMpA/vcard/","links":{"body":"~p0hjDMVo6jtJFG0UhWQMpA/vcard/body/"}}}]})"
       "\n"},
      {contacts + "?limit=1",
       R"({"data":[{"displayName":"Ann \u00e9","id":"K1","link":"K1/","links":{"vcard":"K1/vcard/"},"vcard":{"link":"K1/vcard/","links":{"body":"K1/vcard/body/"}}}],"paging":{"next":"?limit=1&after=eyJuYW1lIjoiY29udGFjdHMvQzEvY29udGFjdHMvfnAwaGpETVZvNmp0SkZHMFVoV1FNcEEifQo%3D"}})"
       "\n"},
      {contacts + "?limit=2&show_deleted=true",
       R"({"data":[{"displayName":"Ann \u00e9","id":"K1","link":"K1/","links":{"vcard":"K1/vcard/"},"vcard":{"link":"K1/vcard/","links":{"body":"K1/vcard/body/"}}},)"
       R"({"deleted":true,"id":"K3","link":"K3/","links":{"vcard":"K3/vcard/"},"vcard":{"link":"K3/vcard/","links":{"body":"K3/vcard/body/"}}}],"paging":{"next":"?limit=2&after=eyJuYW1lIjoiY29udGFjdHMvQzEvY29udGFjdHMvfnAwaGpETVZvNmp0SkZHMFVoV1FNcEEifQo%3D&show_deleted=true"}})"
       "\n"},
      {contacts + "?show_changes=true",
       R"({"data":[{"displayName":"Ann \u00e9","id":"K1","link":"K1/?show_changes=true","links":{"vcard":"K1/vcard/?show_changes=true"},"vcard":{"link":"K1/vcard/?show_changes=true","links":{"body":"K1/vcard/body/?show_changes=true"}}},)"
       R"({"deleted":true,"id":"K3","link":"K3/?show_changes=true","links":{"vcard":"K3/vcard/?show_changes=true"},"modified":true,"vcard":{"link":"K3/vcard/?show_changes=true","links":{"body":"K3/vcard/body/?show_changes=true"}}},)"
       R"({"id":"K 2","link":"~p0hjDMVo6jtJFG0UhWQMpA/?show_changes=true","links":{"vcard":"~p0hjDMVo6jtJFG0UhWQMpA/vcard/?show_changes=true"},"n":[1,2.5],"vcard":{"link":"~p0hjDMVo6jtJFG0UhWQMpA/vcard/?show_changes=true","links":{"body":"~p0hjDMVo6jtJFG0UhWQMpA/vcard/body/?show_changes=true"}}}]})"
       "\n"},
      {"/v3" + contacts + "?limit=1",
       R"({"items":[{"item":{"displayName":"Ann \u00e9","id":"K1"},"link":"K1/","links":[{"href":"K1/vcard/","name":"vcard"}]}],"paging":{"next":"?limit=1&after=eyJuYW1lIjoiY29udGFjdHMvQzEvY29udGFjdHMvfnAwaGpETVZvNmp0SkZHMFVoV1FNcEEifQo%3D"}})"
       "\n"},
  };
  for (const auto& c : cases) {
    const Answer answer = Send(kMethodGet, c.url);
    EXPECT_EQ(answer.status, 200) << c.url;
    // Compares the whole text, including member order and the closing newline, so a change in how
    // answers are serialised fails here even if the JSON means the same.
    EXPECT_EQ(answer.body, c.body) << c.url;
  }
}

}  // namespace
}  // namespace ArchiveServer::Handlers
