/*
 * Builds source requests in memory, copies them with FetchRequest, then destroys or outlives the
 * source and reads the copy through the public request interface. The early tests cover ownership
 * and sharing of the body's bytes, the middle ones the query as ordered fields, and a later one
 * the replacing of a body. The last test runs the real engine on the loopback address and answers
 * from a second thread once the engine's request is gone.
 */
#include "http/fetch_request.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <stdexcept>
#include <thread>

#include "http/engine_bridge.h"
#include "http/method.h"
#include "platform/http_engine/raw_client_test_util.h"

namespace Http::Mobile {
namespace {

// Null data stands for an empty body here, since building a std::string from a null pointer is
// undefined.
std::string BodyText(Request& request) {
  Body& body = *request.GetBody();
  const auto* data = reinterpret_cast<const char*>(body.GetData(UINT64_MAX));
  return data ? std::string(data, body.GetSize()) : std::string();
}

std::string Header(const Request& request, const std::string& name) {
  // The marker stays when the lookup writes nothing, so an absent header can be told from one with
  // an empty value.
  std::string value = "<absent>";
  request.GetHeaders().TryGet(name, value);
  return value;
}

std::unique_ptr<BlockChainBody> MakeBlocks(const std::vector<std::string>& pieces) {
  std::vector<DataBlock> blocks;
  for (const std::string& piece : pieces) {
    auto bytes = NewBytes(piece.size());
    // memcpy must not be given a null pointer even for zero bytes, so an empty piece skips the
    // copy but still becomes a block of size 0.
    if (!piece.empty()) std::memcpy(bytes.get(), piece.data(), piece.size());
    blocks.push_back({bytes, piece.size(), piece.size()});
  }
  return std::make_unique<BlockChainBody>(std::move(blocks));
}

TEST(FetchRequestTest, TheCopyOwnsEverythingAfterTheSourceIsGone) {
  int context = 0;
  auto source = std::make_unique<SimpleRequest>(kHttp10, kMethodPut, "https://host:8443/v3/archives/a?x=1",
                                                std::map<std::string, std::string>{{"Cookie", "c=1"}, {"From", "me"}},
                                                MakeBlocks({"one ", "", "two ", "three"}));
  source->SetContext(&context);
  source->SetPeer("127.0.0.1:4000");
  // The five parts are unrelated texts, not a real split of the path, so a part that is dropped,
  // swapped or worked out again from the path shows up in the joined comparison below.
  source->GetUri().SetPath({"/v3/archives/a", "dir", "file", "ext", "params"});
  source->GetUri().SetFragment("frag");
  source->GetUri().SetAuthority({"user", "secret", "host", 8443});

  std::unique_ptr<Request> copy = FetchRequest(*source);
  // Kept only to compare addresses: after the reset it points to a destroyed body and must not be
  // dereferenced. The copy's body was made while this one was alive, so the two addresses must
  // differ.
  const Body* sourceBody = source->GetBody();
  source.reset();

  EXPECT_EQ(copy->GetContext(), &context);
  EXPECT_EQ(copy->GetPeer(), "127.0.0.1:4000");
  EXPECT_EQ(copy->GetVersion(), kHttp10);
  EXPECT_EQ(copy->GetMethod(), kMethodPut);
  const Uri& uri = copy->GetUri();
  EXPECT_EQ(uri.GetScheme(), "https");
  EXPECT_EQ(uri.GetAuthority().UserInfo, "user");
  EXPECT_EQ(uri.GetAuthority().Password, "secret");
  EXPECT_EQ(uri.GetAuthority().Host, "host");
  EXPECT_EQ(uri.GetAuthority().Port, 8443);
  const UriPath path = uri.GetPath();
  EXPECT_EQ(path.Path + "|" + path.Directory + "|" + path.File + "|" + path.Extension + "|" + path.Parameters,
            "/v3/archives/a|dir|file|ext|params");
  EXPECT_EQ(uri.GetQuery(), "x=1");
  EXPECT_EQ(uri.GetFragment(), "frag");
  EXPECT_EQ(Header(*copy, "Cookie"), "c=1");
  EXPECT_EQ(Header(*copy, "From"), "me");
  EXPECT_NE(copy->GetBody(), sourceBody);
  EXPECT_TRUE(copy->GetBody()->IsSizeKnown());
  // The pieces have 4, 0, 4 and 5 bytes; the empty one adds nothing.
  EXPECT_EQ(copy->GetBody()->GetSize(), 13u);
  EXPECT_EQ(BodyText(*copy), "one two three");
  auto* blocks = dynamic_cast<BlockChainBody*>(copy->GetBody());
  ASSERT_NE(blocks, nullptr);
  EXPECT_EQ(blocks->GetBlocks().size(), 1u);  // one block of all the bytes
}

// A body held only behind GetData (as a body that is not in memory would be).
class ContiguousOnlyBody final : public Body {
 public:
  explicit ContiguousOnlyBody(std::string text) : text_(std::move(text)) {}
  bool IsSizeKnown() override { return true; }
  const unsigned char* GetData(std::uint64_t) override {
    return text_.empty() ? nullptr : reinterpret_cast<const unsigned char*>(text_.data());
  }
  std::uint64_t GetSize() override { return text_.size(); }
  // Nothing in these tests writes this body; FetchRequest only reads its bytes, so no job is
  // needed.
  std::shared_ptr<Async::Job> Write(Streams::WriteStream&, Streams::AsyncWriteHandler&) override { return nullptr; }

 private:
  std::string text_;
};

// The copy shares the bytes of a body held in memory (one block, or the
// flattened copy of several, made once) and copies those of any other body.
TEST(FetchRequestTest, TheBodysBytesAreSharedWhereTheSourceHoldsThemInMemory) {
  const struct {
    const char* name;
    // A factory, because the request takes ownership of its body and the table is const: each case
    // makes a fresh one.
    std::function<std::unique_ptr<Body>()> make;
    bool shared;
  } cases[] = {
      {"one block", [] { return std::make_unique<StringBody>("one two three"); }, true},
      {"blocks", [] { return MakeBlocks({"one ", "", "two ", "three"}); }, true},
      {"contiguous only", [] { return std::make_unique<ContiguousOnlyBody>("one two three"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimpleRequest source(kHttp11, kMethodPost, "/p", {}, c.make());
    std::unique_ptr<Request> copy = FetchRequest(source);
    const unsigned char* copied = copy->GetBody()->GetData(UINT64_MAX);
    // Equal addresses prove sharing. The source is still alive, so its memory cannot have been
    // reused for a private copy. For "blocks" this also needs the source to return the same
    // flattened buffer again; flattening a second time would give another address.
    EXPECT_EQ(copied == source.GetBody()->GetData(UINT64_MAX), c.shared);
    EXPECT_EQ(BodyText(*copy), "one two three");
  }
}

TEST(FetchRequestTest, QueryFieldsAreOrderedByNameAndKeepTheirOrderWithinAName) {
  SimpleRequest source(kHttp11, kMethodGet, "/p", {}, nullptr);
  // Copying a request without a query gives an empty field set that can be filled through Add.
  auto first = FetchRequest(source);
  UriQuery& fields = first->GetUri().GetQueryFields();
  EXPECT_TRUE(fields.Add("b", "2"));
  EXPECT_TRUE(fields.Add("a", "1"));
  // False only says that the name was there already; the field is stored all the same, as "b=0" in
  // the query text below shows.
  EXPECT_FALSE(fields.Add("b", "0"));

  // Fields are copied from another copy through its field visitor.
  auto copy = FetchRequest(*first);
  first.reset();
  const UriQuery& copied = static_cast<const Request&>(*copy).GetUri().GetQueryFields();
  EXPECT_EQ(copy->GetUri().GetQuery(), "a=1&b=2&b=0");
  std::string value = "unchanged";
  // Of the two "b" fields the first one added wins, so the value is "2" and not "0".
  EXPECT_TRUE(copied.TryGet("b", value));
  EXPECT_EQ(value, "2");
  value = "unchanged";
  EXPECT_FALSE(copied.TryGet("c", value));
  // The search for "" lands on "a", the first field, and must be refused because the names differ;
  // a failed lookup leaves the value alone.
  EXPECT_FALSE(copied.TryGet("", value));
  EXPECT_EQ(value, "unchanged");

  // Set removes both "b" fields before it adds its own, so one is left.
  copy->GetUri().GetQueryFields().Set("b", "9");
  EXPECT_EQ(copy->GetUri().GetQuery(), "a=1&b=9");
  // The character "0" sorts before "a", so the new field moves to the front although it was added
  // last.
  copy->GetUri().GetQueryFields().Set("0", "z");
  EXPECT_EQ(copy->GetUri().GetQuery(), "0=z&a=1&b=9");

  // The unary plus turns each lambda into a plain function pointer, which gives both list elements
  // the same type.
  for (auto change : {+[](Uri& uri) { uri.SetQuery("q=1"); }, +[](Uri& uri) { uri.AddQuery("q=1"); }}) {
    try {
      change(copy->GetUri());
      ADD_FAILURE() << "the query text cannot be changed";
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), "Not implemented.");
    }
    EXPECT_EQ(copy->GetUri().GetQuery(), "0=z&a=1&b=9");
  }
}

TEST(FetchRequestTest, AQueryKeptOnlyAsTextBecomesFields) {
  // Parts are split before they are decoded. In the third row %20 and %2F are decoded and stay so
  // in GetQuery, while "%zz" has no hex digits and "%4" is too short, so both are kept as they
  // are. In the fourth row the empty parts vanish, "flag" gets an empty value, and "v==1" splits
  // at its first "=" into "v" and "=1".
  const struct {
    const char* query;
    const char* fields;  // as GetQuery writes them
    const char* name;
    const char* value;
  } cases[] = {
      {"b=2&a=1&b=0", "a=1&b=2&b=0", "b", "2"},
      {"time_interval=5", "time_interval=5", "time_interval", "5"},
      {"order_by=name%20desc&x=%2F%zz%4", "order_by=name desc&x=/%zz%4", "order_by", "name desc"},
      {"flag&&v==1&", "flag=&v==1", "v", "=1"},
      {"", "", "", "<none>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    SimpleRequest source(kHttp11, kMethodGet, std::string("/p?") + c.query, {}, nullptr);
    auto copy = FetchRequest(source);
    EXPECT_EQ(copy->GetUri().GetQuery(), c.fields);
    std::string value = "<none>";
    copy->GetUri().GetQueryFields().TryGet(c.name, value);
    EXPECT_EQ(value, c.value);
  }
}

TEST(FetchRequestTest, SetBodyTakesANewBodyAndKeepsItsOwn) {
  SimpleRequest source(kHttp11, kMethodPost, "/p", {}, std::make_unique<StringBody>("abc"));
  auto copy = FetchRequest(source);
  Body* own = copy->GetBody();
  // For a moment two owners hold one pointer, so SetBody has to notice that the body is its own;
  // deleting the old body first would leave the copy with a dangling one.
  copy->SetBody(std::unique_ptr<Body>(own));  // the same object: kept, not destroyed
  EXPECT_EQ(copy->GetBody(), own);
  EXPECT_EQ(BodyText(*copy), "abc");
  copy->SetBody(std::make_unique<StringBody>("xy"));
  EXPECT_EQ(BodyText(*copy), "xy");
  copy->SetBody(nullptr);
  // After a null body GetBody still returns an object, one of size 0, so callers can dereference
  // it.
  EXPECT_EQ(copy->GetBody()->GetSize(), 0u);

  SimpleRequest empty(kHttp11, kMethodPost, "/p", {}, nullptr);
  auto emptyCopy = FetchRequest(empty);
  EXPECT_EQ(emptyCopy->GetBody()->GetSize(), 0u);
  EXPECT_TRUE(emptyCopy->GetBody()->IsSizeKnown());
}

// Copies the request and answers from another thread after the engine's
// request is gone: with the path, the query, a header and the body.
class LateAnswerHandler final : public Server::RequestHandler {
 public:
  ~LateAnswerHandler() override {
    // A std::thread destroyed while still joinable ends the program, so every answer has to be
    // finished before the handler goes away.
    for (std::thread& thread : threads_) thread.join();
  }
  std::shared_ptr<Async::Job> Handle(std::unique_ptr<Request> request, std::unique_ptr<Response>& response,
                                     Async::ActionHandler& handler) override {
    std::shared_ptr<Request> copy = FetchRequest(*request);
    request.reset();
    // The copy is captured by value and keeps the request alive for the thread. The slot and the
    // action handler are captured by reference, so the caller must keep both until OnComplete has
    // been called.
    threads_.emplace_back([copy, &response, &handler] {
      const std::string text = copy->GetUri().GetPath().Path + " " + copy->GetUri().GetQuery() + " " +
                               Header(*copy, "X-Test") + " " + BodyText(*copy);
      auto answer = std::make_unique<SimpleResponse>(200);
      answer->SetBody(std::make_unique<StringBody>(text));
      // The slot has to be filled before OnComplete, because the engine may send it as soon as the
      // completion arrives.
      response = std::move(answer);
      handler.OnComplete(Common::Error());
    });
    return nullptr;
  }

 private:
  std::vector<std::thread> threads_;
};

TEST(FetchRequestTest, ACopyOfAnEngineRequestAnswersAfterTheCall) {
  Server::HandlerStore store;
  auto late = std::make_unique<LateAnswerHandler>();
  store.Register(Server::SimplePath{{"/late", kMethodPost}}, 0, std::move(late));
  ASSERT_TRUE(ConvertEngineError(HTTP_Initialize(false)).IsSuccess());
  HTTP_ServerSettings settings;
  // Port 0 lets the system choose a free port, which is why the port is read back once the server
  // runs.
  ASSERT_TRUE(HTTP_Server_Initialize("127.0.0.1", 0, &settings));
  ASSERT_TRUE(ConvertEngineError(HTTP_Server_Run(store)).IsSuccess());
  const unsigned port = HTTP_Server_GetPort();

  // With --data-binary curl sends a POST, which matches the registered method, and leaves the
  // body's bytes unchanged. Its error text is merged into the output, so a failed transfer shows
  // up in the comparison.
  const std::string answer = HttpTesting::RunCommand("curl -sS -H 'X-Test: t' --data-binary 'the body' '" +
                                                     HttpTesting::Url(port, "/late?b=2&a=%41") + "' 2>&1")
                                 .output;
  // %41 is decoded to "A", and "a" comes before "b" although the client sent it second.
  EXPECT_EQ(answer, "/late a=A&b=2 t the body");

  EXPECT_TRUE(ConvertEngineError(HTTP_Server_Stop()).IsSuccess());
  HTTP_Server_Uninitialize();
  HTTP_Uninitialize();
}

}  // namespace
}  // namespace Http::Mobile
