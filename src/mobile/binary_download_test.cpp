#include "mobile/binary_download.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "concurrency/buffer.h"
#include "http/headers.h"
#include "mobile/data_test_util.h"

namespace ArchiveServer::Handlers {
namespace {

std::string Pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 26);
  return bytes;
}

// The bytes of `data` within `ranges`, read in steps; fails after `failAfter`
// bytes when set.
class MemoryStream final : public InputStream {
 public:
  MemoryStream(const std::string& data, const StreamRanges& ranges, std::optional<std::uint64_t> failAfter)
      : failAfter_(failAfter) {
    if (ranges.empty()) {
      bytes_ = data;
    }
    for (const StreamRange& range : ranges) {
      if (range.offset < data.size()) bytes_ += data.substr(range.offset, range.length);
    }
  }
  std::unique_ptr<AppBackup::Buffer> Read(std::uint64_t maxSize) override {
    if (failAfter_ && position_ >= *failAfter_) {
      throw Common::Error(0x2A00001, "disk gone", ERROR_LOCATION);
    }
    const std::uint64_t n = std::min<std::uint64_t>(maxSize, bytes_.size() - position_);
    auto buffer = AppBackup::CreateUninitializedBuffer(n);
    std::memcpy(buffer->GetData(), bytes_.data() + position_, n);
    position_ += n;
    return buffer;
  }
  std::uint64_t GetSize() override { return bytes_.size(); }

 private:
  std::string bytes_;
  std::uint64_t position_ = 0;
  std::optional<std::uint64_t> failAfter_;
};

// A task queue run by the test; `open` false refuses every task. While
// `idle`, RunOrSchedule runs the task at once on the caller's thread, as the
// archive's queue does when nothing of it runs or waits.
class ManualScheduler final : public Http::InTaskScheduler {
 public:
  bool Schedule(std::shared_ptr<AppBackup::Concurrency::Task> task) override {
    if (!open) return false;
    tasks.push_back(std::move(task));
    return true;
  }
  bool RunOrSchedule(std::shared_ptr<AppBackup::Concurrency::Task> task) override {
    if (!open || !idle) return Schedule(std::move(task));
    ++ranAtOnce;
    task->Execute();
    return true;
  }
  void RunNext() {
    auto next = std::move(tasks.front());
    tasks.pop_front();
    next->Execute();
  }
  std::deque<std::shared_ptr<AppBackup::Concurrency::Task>> tasks;
  bool open = true;
  bool idle = true;
  int ranAtOnce = 0;
};

// Records written bytes; completes each write when the test says so.
class RecordingWriteStream final : public Http::Streams::WriteStream {
 public:
  Common::Error Flush() override { return Common::Error(); }
  Common::Error Cancel(Common::Error) override { return Common::Error(); }
  Common::Error Close() override { return Common::Error(); }
  void Write(std::vector<Http::DataBlock> blocks, std::shared_ptr<Http::Streams::AsyncWriteHandler> handler) override {
    for (const auto& block : blocks) written.append(reinterpret_cast<const char*>(block.data.get()), block.size);
    pending = std::move(handler);
  }
  std::string written;
  std::shared_ptr<Http::Streams::AsyncWriteHandler> pending;
};

class BodyDone final : public Http::Streams::AsyncWriteHandler {
 public:
  void OnWritten(Common::Error error) override { errors.push_back(std::move(error)); }
  std::vector<Common::Error> errors;
};

class CompletionRecorder final : public Http::Async::ActionHandler {
 public:
  void OnComplete(Common::Error error) override { errors.push_back(std::move(error)); }
  std::vector<Common::Error> errors;
};

struct Answer {
  std::uint16_t status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
  std::vector<Common::Error> bodyErrors;
  std::vector<Common::Error> completions;
};

std::string Header(const Http::Response& response, const std::string& name) {
  std::string value;
  return response.GetHeaders().TryGet(name, value) ? value : std::string("<absent>");
}

// The answer of a GET, whose body the test starts and writes step by step.
struct PendingBody {
  CompletionRecorder completion;
  std::unique_ptr<Http::Response> response;
  RecordingWriteStream out;
  BodyDone done;

  // The engine starts the body.
  void Start() { EXPECT_EQ(nullptr, response->GetBody()->Write(out, done)); }
  // Completes the write in progress.
  void CompleteWrite() {
    auto written = std::move(out.pending);
    written->OnWritten(Common::Error());
  }
};

struct Fixture {
  std::string data = Pattern(100);
  std::optional<std::uint64_t> failAfter;
  std::shared_ptr<ManualScheduler> scheduler = std::make_shared<ManualScheduler>();

  // Set: used in place of the stream over `data`.
  BinaryStreamOpener opener;
  // How often the stream over `data` was opened.
  int opens = 0;
  // What the stream over `data` depends on, as the opener hands it out.
  std::weak_ptr<void> kept;

  BinaryStreamOpener Opener() {
    if (opener) return opener;
    return [this](const BinaryRangeChooser& choose, std::shared_ptr<void>& keeper) -> std::unique_ptr<InputStream> {
      ++opens;
      keeper = std::make_shared<int>(0);
      kept = keeper;
      const std::optional<StreamRanges> ranges = choose(data.size());
      return ranges ? std::make_unique<MemoryStream>(data, *ranges, failAfter) : nullptr;
    };
  }

  // Runs the task, then pumps the body to its end, completing every write.
  Answer Run(bool head, StreamRanges ranges, const std::string& rangeHeader, const std::string& fileName = "a.jpg") {
    Answer answer;
    std::unique_ptr<Http::Response> response;
    CompletionRecorder completion;
    BinaryRequestContext context{CreateArchiveTracer("test"), GetNow(),
                                 std::make_shared<Http::Statistics::Requests>(std::make_shared<Common::Mutex>()),
                                 &response, &completion};
    std::unique_ptr<AppBackup::Concurrency::Task> task;
    if (head) {
      task = CreateQueryBinaryTask(Opener(), context);
    } else {
      BinaryDownloadParameters parameters{"image/jpeg", fileName, std::move(ranges),
                                          rangeHeader.empty() ? std::nullopt : std::optional<std::string>(rangeHeader),
                                          scheduler};
      task = CreateDownloadBinaryTask(Opener(), std::move(parameters), context);
    }
    task->Execute();
    answer.completions = completion.errors;
    if (!response) return answer;
    answer.status = response->GetStatus();
    for (const char* name :
         {"Content-Length", "Content-Range", "Accept-Ranges", "Content-Type", "Content-Disposition"}) {
      answer.headers[name] = Header(*response, name);
    }
    RecordingWriteStream out;
    BodyDone done;
    auto job = response->GetBody()->Write(out, done);
    while (done.errors.empty()) {
      if (out.pending) {
        auto handler = std::move(out.pending);
        handler->OnWritten(Common::Error());
      } else if (!scheduler->tasks.empty()) {
        scheduler->RunNext();
      } else {
        break;
      }
    }
    answer.body = out.written;
    answer.bodyErrors = done.errors;
    return answer;
  }

  // The answer of a GET of the whole binary, or of `ranges`; its body is not
  // started yet.
  std::unique_ptr<PendingBody> Get(StreamRanges ranges = {}) {
    auto pending = std::make_unique<PendingBody>();
    BinaryRequestContext context{CreateArchiveTracer("test"), GetNow(),
                                 std::make_shared<Http::Statistics::Requests>(std::make_shared<Common::Mutex>()),
                                 &pending->response, &pending->completion};
    CreateDownloadBinaryTask(Opener(), {"", "", std::move(ranges), std::nullopt, scheduler}, context)->Execute();
    EXPECT_TRUE(pending->response);
    return pending;
  }

  static std::int64_t GetNow();
};

std::int64_t Fixture::GetNow() { return GetSystemTimeMs(); }

TEST(BinaryDownloadTest, RangesAndStatuses) {
  struct Case {
    const char* name;
    StreamRanges ranges;
    const char* rangeHeader;
    std::uint16_t status;
    const char* contentLength;
    const char* contentRange;
    std::uint64_t bodyOffset;
    std::uint64_t bodyLength;  // of the pattern; ~0: an empty body expected
  };
  const std::uint64_t kNoBody = ~std::uint64_t{0};
  const Case cases[] = {
      {"whole", {}, "", 200, "100", "<absent>", 0, 100},
      {"first ten", {}, "bytes=0-9", 206, "10", "bytes 0-9/100", 0, 10},
      {"suffix", {}, "bytes=-10", 206, "10", "bytes 90-99/100", 90, 10},
      {"end clipped", {}, "bytes=0-100", 206, "100", "bytes 0-99/100", 0, 100},
      {"open end", {}, "bytes=95-", 206, "5", "bytes 95-99/100", 95, 5},
      {"not a range", {}, "bytes=abc", 416, "<absent>", "<absent>", 0, kNoBody},
      {"starts past end", {}, "bytes=100-", 416, "<absent>", "<absent>", 0, kNoBody},
      {"several ranges: whole body", {}, "bytes=0-9,20-29", 200, "100", "<absent>", 0, 100},
      {"one bad range of several", {}, "bytes=0-9,abc", 416, "<absent>", "<absent>", 0, kNoBody},
      {"no equals sign: ignored", {}, "0-9", 200, "100", "<absent>", 0, 100},
      {"offset only", {{10, ~std::uint64_t{0}}}, "", 200, "90", "<absent>", 10, 90},
      {"offset and size", {{10, 5}}, "", 200, "5", "<absent>", 10, 5},
      {"zero size", {{10, 0}}, "", 400, "<absent>", "<absent>", 0, kNoBody},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fixture;
    Answer answer = fixture.Run(false, c.ranges, c.rangeHeader);
    EXPECT_EQ(c.status, answer.status);
    EXPECT_EQ(c.contentLength, answer.headers["Content-Length"]);
    EXPECT_EQ(c.contentRange, answer.headers["Content-Range"]);
    // The size and the bytes come from one opening of the binary.
    EXPECT_EQ(1, fixture.opens);
    ASSERT_EQ(1u, answer.completions.size());
    EXPECT_TRUE(answer.completions[0].IsSuccess());
    if (c.bodyLength == kNoBody) {
      EXPECT_EQ("", answer.body);
    } else {
      EXPECT_EQ(fixture.data.substr(c.bodyOffset, c.bodyLength), answer.body);
      EXPECT_EQ("bytes", answer.headers["Accept-Ranges"]);
      EXPECT_EQ("image/jpeg", answer.headers["Content-Type"]);
      EXPECT_EQ("attachment; filename=\"a.jpg\"", answer.headers["Content-Disposition"]);
      ASSERT_EQ(1u, answer.bodyErrors.size());
      EXPECT_TRUE(answer.bodyErrors[0].IsSuccess());
    }
  }
}

TEST(BinaryDownloadTest, OffsetSizeBeyondBinaryIsRefused) {
  for (const StreamRange& range :
       {StreamRange{90, 20}, StreamRange{120, ~std::uint64_t{0}}, StreamRange{1, ~std::uint64_t{0} - 1}}) {
    Fixture fixture;
    Answer answer = fixture.Run(false, {range}, "");
    EXPECT_EQ(400, answer.status);
    ASSERT_EQ(1u, answer.completions.size());
    EXPECT_EQ(kErrorRangeBeyondBinary, answer.completions[0].GetCode());
    EXPECT_NE(std::string::npos, answer.body.find("The given 'size/offset' range is bigger than binary size"));
  }
}

TEST(BinaryDownloadTest, LargeBinaryIsPumpedInBoundedPieces) {
  Fixture fixture;
  fixture.data = Pattern(3 * kBinaryReadSize + 17);
  Answer answer = fixture.Run(false, {}, "");
  EXPECT_EQ(200, answer.status);
  EXPECT_EQ(std::to_string(fixture.data.size()), answer.headers["Content-Length"]);
  EXPECT_EQ(fixture.data, answer.body);
}

TEST(BinaryDownloadTest, ReadFailureEndsBodyWithErrorAndNoPadding) {
  struct Case {
    const char* name;
    std::uint64_t size;
    std::uint64_t failAfter;
  };
  const Case cases[] = {{"second of three pieces", 3 * kBinaryReadSize, kBinaryReadSize},
                        {"a body of one piece, read at once", 100, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fixture;
    fixture.data = Pattern(c.size);
    fixture.failAfter = c.failAfter;
    Answer answer = fixture.Run(false, {}, "");
    EXPECT_EQ(200, answer.status);
    EXPECT_EQ(fixture.data.substr(0, c.failAfter), answer.body);
    ASSERT_EQ(1u, answer.bodyErrors.size());
    EXPECT_TRUE(answer.bodyErrors[0].IsFailure());
  }
}

TEST(BinaryDownloadTest, ClosedQueueEndsBodyWithError) {
  for (const std::uint64_t size : {std::uint64_t{100}, 2 * kBinaryReadSize}) {
    SCOPED_TRACE(size);
    Fixture fixture;
    fixture.data = Pattern(size);
    fixture.scheduler->open = false;
    Answer answer = fixture.Run(false, {}, "");
    EXPECT_EQ(200, answer.status);
    EXPECT_EQ("", answer.body);
    ASSERT_EQ(1u, answer.bodyErrors.size());
    EXPECT_EQ(kErrorBinaryShortRead, answer.bodyErrors[0].GetCode());
  }
}

// A read step dropped unrun by a closed queue ends the body with an error: a
// longer body's first step, queued when the engine starts the body, or a
// one-piece body's read, queued behind a busy queue when the answer was made
// and dropped before or after the engine starts the body.
TEST(BinaryDownloadTest, DroppedQueuedTaskEndsBodyWithError) {
  struct Case {
    const char* name;
    std::uint64_t size;
    bool dropBeforeTheBody;
  };
  const Case cases[] = {{"two pieces", 2 * kBinaryReadSize, false},
                        {"one piece, dropped once the body started", 100, false},
                        {"one piece, dropped before the body started", 100, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fixture;
    fixture.data = Pattern(c.size);
    fixture.scheduler->idle = false;
    auto body = fixture.Get();
    if (c.dropBeforeTheBody) {
      ASSERT_EQ(1u, fixture.scheduler->tasks.size());
      fixture.scheduler->tasks.clear();  // the queue shuts down without running it
    }
    body->Start();
    if (!c.dropBeforeTheBody) {
      ASSERT_EQ(1u, fixture.scheduler->tasks.size());
      EXPECT_TRUE(body->done.errors.empty());
      fixture.scheduler->tasks.clear();
    }
    EXPECT_EQ("", body->out.written);
    ASSERT_EQ(1u, body->done.errors.size());
    EXPECT_EQ(kErrorBinaryShortRead, body->done.errors[0].GetCode());
  }
}

// A body of one piece, whole or ranged, is read while the answer is made: at
// once when the archive's queue is idle, so that the engine's start of the
// body sends it without any queued step. A longer body is pumped by the queue.
TEST(BinaryDownloadTest, AOnePieceBodyIsReadAtOnceWhenTheQueueIsIdle) {
  struct Case {
    const char* name;
    std::uint64_t size;
    StreamRanges ranges;
    std::uint64_t offset;
    std::uint64_t length;
    bool atOnce;
  };
  const Case cases[] = {
      {"one byte", 1, {}, 0, 1, true},
      {"a vCard", 300, {}, 0, 300, true},
      {"one whole piece", kBinaryReadSize, {}, 0, kBinaryReadSize, true},
      {"a piece of a longer binary", 3 * kBinaryReadSize, {{kBinaryReadSize, kBinaryReadSize}}, kBinaryReadSize,
       kBinaryReadSize, true},
      {"a byte more than a piece", kBinaryReadSize + 1, {}, 0, kBinaryReadSize + 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fixture;
    fixture.data = Pattern(c.size);
    auto body = fixture.Get(c.ranges);
    EXPECT_EQ(c.atOnce ? 1 : 0, fixture.scheduler->ranAtOnce);
    EXPECT_TRUE(fixture.scheduler->tasks.empty());
    body->Start();
    std::size_t queuedSteps = 0;
    while (body->done.errors.empty()) {
      if (body->out.pending) {
        body->CompleteWrite();
      } else {
        ASSERT_FALSE(fixture.scheduler->tasks.empty());
        ++queuedSteps;
        fixture.scheduler->RunNext();
      }
    }
    EXPECT_EQ(c.atOnce ? 0u : 2u, queuedSteps);
    EXPECT_EQ(fixture.data.substr(c.offset, c.length), body->out.written);
    ASSERT_EQ(1u, body->done.errors.size());
    EXPECT_TRUE(body->done.errors[0].IsSuccess());
  }
}

// Behind a busy queue the read of a one-piece body is queued when the answer
// is made; the read and the engine's start of the body meet in either order.
// An answer dropped before its body (the client went away) lets go of the
// read and of what it reads, whether the read was done, is run later or is
// dropped.
TEST(BinaryDownloadTest, AOnePieceBodyQueuedBehindABusyQueue) {
  enum class Then { kReadThenBody, kBodyThenRead, kAnswerGoneThenRead, kAnswerGoneThenDrop, kReadThenAnswerGone };
  for (const Then then : {Then::kReadThenBody, Then::kBodyThenRead, Then::kAnswerGoneThenRead,
                          Then::kAnswerGoneThenDrop, Then::kReadThenAnswerGone}) {
    SCOPED_TRACE(static_cast<int>(then));
    Fixture fixture;
    fixture.scheduler->idle = false;
    auto body = fixture.Get();
    ASSERT_EQ(1u, fixture.scheduler->tasks.size());
    switch (then) {
      case Then::kReadThenBody:
        fixture.scheduler->RunNext();
        EXPECT_EQ("", body->out.written);
        body->Start();
        break;
      case Then::kBodyThenRead:
        body->Start();
        EXPECT_EQ("", body->out.written);
        fixture.scheduler->RunNext();
        break;
      case Then::kAnswerGoneThenRead:
        body->response.reset();
        EXPECT_FALSE(fixture.kept.expired());  // the queued read still needs it
        fixture.scheduler->RunNext();
        break;
      case Then::kAnswerGoneThenDrop:
        body->response.reset();
        fixture.scheduler->tasks.clear();
        break;
      case Then::kReadThenAnswerGone:
        fixture.scheduler->RunNext();
        body->response.reset();
        break;
    }
    EXPECT_TRUE(fixture.scheduler->tasks.empty());
    if (!body->response) {
      EXPECT_TRUE(fixture.kept.expired());
      EXPECT_EQ("", body->out.written);
      EXPECT_TRUE(body->done.errors.empty());
      continue;
    }
    EXPECT_EQ(fixture.data, body->out.written);
    ASSERT_TRUE(body->out.pending);
    EXPECT_TRUE(body->done.errors.empty());
    body->CompleteWrite();
    ASSERT_EQ(1u, body->done.errors.size());
    EXPECT_TRUE(body->done.errors[0].IsSuccess());
  }
}

// The last piece's write ends the body itself, so that a queue closed after
// it cannot fail a body that was sent whole; earlier pieces go on through the
// queue (busy here, so that a one-piece body is read there too).
TEST(BinaryDownloadTest, TheLastWriteEndsTheBodyWithoutAnotherQueuedStep) {
  for (const std::size_t pieces : {1u, 2u}) {
    SCOPED_TRACE(pieces);
    Fixture fixture;
    fixture.data = Pattern(pieces * kBinaryReadSize);
    fixture.scheduler->idle = false;
    auto body = fixture.Get();
    body->Start();
    for (std::size_t piece = 1; piece <= pieces; ++piece) {
      ASSERT_EQ(1u, fixture.scheduler->tasks.size());
      fixture.scheduler->RunNext();
      ASSERT_TRUE(body->out.pending);
      if (piece == pieces) fixture.scheduler->open = false;
      body->CompleteWrite();
    }
    EXPECT_TRUE(fixture.scheduler->tasks.empty());
    EXPECT_EQ(fixture.data, body->out.written);
    ASSERT_EQ(1u, body->done.errors.size());
    EXPECT_TRUE(body->done.errors[0].IsSuccess());
  }
}

TEST(BinaryDownloadTest, HeadTellsTheSizeOnly) {
  Fixture fixture;
  Answer answer = fixture.Run(true, {}, "");
  EXPECT_EQ(200, answer.status);
  EXPECT_EQ("100", answer.headers["Content-Length"]);
  EXPECT_EQ("", answer.body);
  ASSERT_EQ(1u, answer.completions.size());
  EXPECT_TRUE(answer.completions[0].IsSuccess());
}

TEST(BinaryDownloadTest, OpenFailureAnswers404WithTheError) {
  for (bool head : {false, true}) {
    std::unique_ptr<Http::Response> response;
    CompletionRecorder completion;
    BinaryRequestContext context{CreateArchiveTracer("test"), GetSystemTimeMs(),
                                 std::make_shared<Http::Statistics::Requests>(std::make_shared<Common::Mutex>()),
                                 &response, &completion};
    BinaryStreamOpener failing = [](const BinaryRangeChooser&,
                                    std::shared_ptr<void>&) -> std::unique_ptr<InputStream> {
      throw Common::Error(0x2A0002B, "Chunk not found", ERROR_LOCATION);
    };
    auto task = head ? CreateQueryBinaryTask(failing, context)
                     : CreateDownloadBinaryTask(failing, {"", "", {}, std::nullopt, nullptr}, context);
    task->Execute();
    ASSERT_TRUE(response);
    EXPECT_EQ(404, response->GetStatus());
    ASSERT_EQ(1u, completion.errors.size());
    EXPECT_EQ(0x2A0002Bu, completion.errors[0].GetCode());
  }
}

// Archives of clients that upload a binary as chunk items.
class ChunkedBinaryTest : public Testing::DataTest {
 protected:
  ChunkedBinaryTest() : DataTest(1) {}
};

TEST_F(ChunkedBinaryTest, ABinaryKeptOnlyAsChunksHasOneSizeForHeadAndGet) {
  const std::string asset = "mobile/photos/P1/assets/A1";
  const std::string data = Pattern(15);
  auto archiver = Archiver();
  std::vector<Http::Hypermedia::Resource> chunks = {Testing::JsonResource(R"({"id": "C0", "offset": 0, "size": 10})"),
                                                    Testing::JsonResource(R"({"id": "C1", "offset": 10, "size": 5})")};
  Scheme::PutJsonCollection(*archiver, asset + "/chunks", kBackupPut, Scheme::GetEscapedResourceId, chunks);
  PutBinary(*archiver, asset + "/chunks/C0/body", data.substr(0, 10));
  PutBinary(*archiver, asset + "/chunks/C1/body", data.substr(10));
  Scheme::PutJsonCollection(*archiver, asset + "/chunks", kBackupComplete, Scheme::GetEscapedResourceId, chunks);
  archiver->Close(true);

  auto reader = Reader();
  SchemeItem content;
  reader->GetScheme(kNoSliceId)->GetItemContent(asset + "/content/body", content);
  Fixture fixture;
  fixture.opener =
      MakeArchivedBinaryOpener(reader, content, asset + "/content/body", -1, false, CreateArchiveTracer("test"));
  const Answer head = fixture.Run(true, {}, "");
  const Answer get = fixture.Run(false, {}, "");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers.at("Content-Length"), "15");
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.headers.at("Content-Length"), "15");
  EXPECT_EQ(get.body, data);
  const Answer ranged = fixture.Run(false, {}, "bytes=5-12");
  EXPECT_EQ(ranged.status, 206);
  EXPECT_EQ(ranged.headers.at("Content-Range"), "bytes 5-12/15");
  EXPECT_EQ(ranged.body, data.substr(5, 8));
}

}  // namespace
}  // namespace ArchiveServer::Handlers
