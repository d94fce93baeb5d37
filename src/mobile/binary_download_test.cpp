#include "mobile/binary_download.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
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
  bool ReadsWholeChunks() override { return wholeChunks; }

  bool wholeChunks = false;
  std::shared_ptr<void> holds;  // what it reads, as an archive's stream holds its archive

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

// Records written bytes and each write's size; completes the writes, oldest
// first, when the test says so.
class RecordingWriteStream final : public Http::Streams::WriteStream {
 public:
  Common::Error Flush() override { return Common::Error(); }
  Common::Error Cancel(Common::Error) override { return Common::Error(); }
  Common::Error Close() override { return Common::Error(); }
  void Write(std::vector<Http::DataBlock> blocks, std::shared_ptr<Http::Streams::AsyncWriteHandler> handler) override {
    if (beforeWrite) std::exchange(beforeWrite, nullptr)();
    std::uint64_t size = 0;
    for (const auto& block : blocks) {
      written.append(reinterpret_cast<const char*>(block.data.get()), block.size);
      size += block.size;
    }
    sizes.push_back(size);
    pending.push_back(std::move(handler));
    mostPending = std::max(mostPending, pending.size());
    if (afterWrite) std::exchange(afterWrite, nullptr)();
  }
  // Ends the oldest write in progress.
  void Complete(Common::Error error = Common::Error()) {
    auto handler = std::move(pending.front());
    pending.pop_front();
    handler->OnWritten(std::move(error));
  }
  std::string written;
  std::vector<std::uint64_t> sizes;
  std::deque<std::shared_ptr<Http::Streams::AsyncWriteHandler>> pending;
  std::size_t mostPending = 0;  // the engine takes two writes at a time
  // Run once, at the start or the end of the next write (as another thread
  // would, or the engine when it ends a write at once).
  std::function<void()> beforeWrite;
  std::function<void()> afterWrite;
};

class BodyDone final : public Http::Streams::AsyncWriteHandler {
 public:
  void OnWritten(Common::Error error) override {
    errors.push_back(std::move(error));
    if (onEnd) std::exchange(onEnd, nullptr)();
  }
  std::vector<Common::Error> errors;
  std::function<void()> onEnd;  // runs once, when the end is told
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
  // Completes the oldest write in progress.
  void CompleteWrite() { out.Complete(); }
};

struct Fixture {
  std::string data = Pattern(100);
  std::optional<std::uint64_t> failAfter;
  bool wholeChunks = false;  // the stream reads whole chunks best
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
      if (!ranges) return nullptr;
      auto stream = std::make_unique<MemoryStream>(data, *ranges, failAfter);
      stream->wholeChunks = wholeChunks;
      stream->holds = keeper;
      return stream;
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
      if (!out.pending.empty()) {
        out.Complete();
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

// A first read dropped unrun by a closed queue ends the body with an error:
// queued behind a busy queue when the answer was made, and dropped before or
// after the engine starts the body.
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

// A body's first piece, whole or ranged, is read while the answer is made: at
// once when the archive's queue is idle, so that the engine's start of the
// body sends it without any queued step; a body of one piece is then whole.
// A longer body's first piece is short (unless its stream reads whole chunks
// best), and the pieces after it end on the body's read-size bounds, each read
// by a queued step.
TEST(BinaryDownloadTest, ThePiecesOfABody) {
  const std::uint64_t first = kBinaryFirstPieceSize;
  const std::uint64_t read = kBinaryReadSize;
  struct Case {
    const char* name;
    std::uint64_t size;
    StreamRanges ranges;
    bool wholeChunks;
    std::uint64_t offset;
    std::uint64_t length;
    std::vector<std::uint64_t> pieces;
  };
  const Case cases[] = {
      {"one byte", 1, {}, false, 0, 1, {1}},
      {"a vCard", 300, {}, false, 0, 300, {300}},
      {"a first piece", first, {}, false, 0, first, {first}},
      {"a byte more than a first piece", first + 1, {}, false, 0, first + 1, {first, 1}},
      {"one read size", read, {}, false, 0, read, {first, read - first}},
      {"a read size of a longer binary", 3 * read, {{read, read}}, false, read, read, {first, read - first}},
      {"three read sizes and a bit", 3 * read + 17, {}, false, 0, 3 * read + 17, {first, read - first, read, read, 17}},
      {"one read size, whole chunks", read, {}, true, 0, read, {read}},
      {"two read sizes and a bit, whole chunks", 2 * read + 17, {}, true, 0, 2 * read + 17, {read, read, 17}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fixture;
    fixture.data = Pattern(c.size);
    fixture.wholeChunks = c.wholeChunks;
    auto body = fixture.Get(c.ranges);
    EXPECT_EQ(1, fixture.scheduler->ranAtOnce);
    body->Start();
    std::size_t queuedSteps = 0;
    while (body->done.errors.empty()) {
      if (!body->out.pending.empty()) {
        body->CompleteWrite();
      } else {
        ASSERT_FALSE(fixture.scheduler->tasks.empty());
        ++queuedSteps;
        fixture.scheduler->RunNext();
      }
    }
    EXPECT_EQ(c.pieces, body->out.sizes);
    EXPECT_EQ(c.pieces.size() - 1, queuedSteps);
    EXPECT_TRUE(fixture.data.substr(c.offset, c.length) == body->out.written);
    EXPECT_TRUE(fixture.scheduler->tasks.empty());
    ASSERT_EQ(1u, body->done.errors.size());
    EXPECT_TRUE(body->done.errors[0].IsSuccess());
  }
}

// Each piece is read while the pieces before it are sent, even before the
// engine starts the body, and in order; reads wait while the engine holds two
// writes (the most it takes), so that a body holds two pieces at most.
TEST(BinaryDownloadTest, EachPieceIsReadWhileTheOneBeforeIsSent) {
  Fixture fixture;
  fixture.data = Pattern(3 * kBinaryReadSize + 17);
  auto body = fixture.Get();
  ASSERT_EQ(1u, fixture.scheduler->tasks.size());  // the second piece's read
  fixture.scheduler->RunNext();
  EXPECT_TRUE(fixture.scheduler->tasks.empty());
  EXPECT_TRUE(body->out.sizes.empty());
  body->Start();
  EXPECT_EQ((std::vector<std::uint64_t>{kBinaryFirstPieceSize, kBinaryReadSize - kBinaryFirstPieceSize}),
            body->out.sizes);
  while (body->done.errors.empty()) {
    ASSERT_LE(body->out.pending.size(), 2u);
    if (body->out.pending.size() == 2) {
      EXPECT_TRUE(fixture.scheduler->tasks.empty());
      body->CompleteWrite();
      // The next read is queued while the piece after the finished one is sent.
      if (body->out.written.size() < fixture.data.size()) {
        EXPECT_EQ(1u, fixture.scheduler->tasks.size());
      }
    } else if (!fixture.scheduler->tasks.empty()) {
      fixture.scheduler->RunNext();
    } else {
      ASSERT_FALSE(body->out.pending.empty());
      body->CompleteWrite();
    }
  }
  EXPECT_EQ(2u, body->out.mostPending);
  EXPECT_TRUE(fixture.data == body->out.written);
  ASSERT_EQ(1u, body->done.errors.size());
  EXPECT_TRUE(body->done.errors[0].IsSuccess());
}

// A piece read while the engine starts the body (on another thread, as the
// engine takes the pieces read before) goes out after them.
TEST(BinaryDownloadTest, APieceReadWhileTheBodyStartsGoesOutInOrder) {
  Fixture fixture;
  fixture.data = Pattern(3 * kBinaryReadSize);
  auto body = fixture.Get();
  ASSERT_EQ(1u, fixture.scheduler->tasks.size());
  body->out.beforeWrite = [&] { fixture.scheduler->RunNext(); };
  body->Start();
  EXPECT_EQ((std::vector<std::uint64_t>{kBinaryFirstPieceSize, kBinaryReadSize - kBinaryFirstPieceSize}),
            body->out.sizes);
  while (body->done.errors.empty()) {
    if (!fixture.scheduler->tasks.empty()) {
      fixture.scheduler->RunNext();
    } else {
      ASSERT_FALSE(body->out.pending.empty());
      body->CompleteWrite();
    }
  }
  EXPECT_TRUE(fixture.data == body->out.written);
  ASSERT_EQ(1u, body->done.errors.size());
  EXPECT_TRUE(body->done.errors[0].IsSuccess());
}

// Once the body's end is told, nothing of what its stream reads is held but by
// the answer (which the engine lets go of before it reads the next request):
// the client has every byte by then and may, say, remove the archive at once,
// while the thread of the last read step has not let go of the pump yet.
TEST(BinaryDownloadTest, NothingTheStreamReadsIsHeldOnceTheBodyEnds) {
  for (const bool endedByTheLastStep : {false, true}) {
    SCOPED_TRACE(endedByTheLastStep);
    Fixture fixture;
    fixture.data = Pattern(kBinaryReadSize);
    auto body = fixture.Get();
    body->Start();
    ASSERT_EQ(1u, fixture.scheduler->tasks.size());
    bool expiredAtTheEnd = false;
    body->done.onEnd = [&] {
      body->response.reset();  // the engine retires the answer
      expiredAtTheEnd = fixture.kept.expired();
    };
    if (endedByTheLastStep) {
      body->CompleteWrite();
      // The engine ends the last write before the step that made it returns.
      body->out.afterWrite = [&] { body->CompleteWrite(); };
      fixture.scheduler->RunNext();
    } else {
      fixture.scheduler->RunNext();
      body->CompleteWrite();
      body->CompleteWrite();
    }
    ASSERT_EQ(1u, body->done.errors.size());
    EXPECT_TRUE(body->done.errors[0].IsSuccess());
    EXPECT_TRUE(expiredAtTheEnd);
  }
}

// A failure ends the body once no write or read of it is in progress, with the
// first error, and nothing read after it is written: the engine's stream
// belongs to the body until its end is told.
TEST(BinaryDownloadTest, AFailureEndsTheBodyOnceNothingIsInProgress) {
  enum class Fault {
    kReadFailsWhileAWriteIsSent,
    kWriteFailsWhileTheNextIsRead,
    kWriteFailsWithTheNextBehindIt,
    kQueueDropsTheNextRead
  };
  struct Case {
    const char* name;
    Fault fault;
    std::uint64_t written;
    std::uint32_t code;  // of the body's end
  };
  const std::uint32_t kWriteFailure = 0x2A000FF;
  const Case cases[] = {
      {"a read fails while a write is sent", Fault::kReadFailsWhileAWriteIsSent, kBinaryFirstPieceSize, 0x2A00001},
      {"a write fails while the next piece is read", Fault::kWriteFailsWhileTheNextIsRead, kBinaryFirstPieceSize,
       kWriteFailure},
      {"a write fails with the next behind it", Fault::kWriteFailsWithTheNextBehindIt, kBinaryReadSize, kWriteFailure},
      {"the queue drops the next read while a write is sent", Fault::kQueueDropsTheNextRead, kBinaryFirstPieceSize,
       kErrorBinaryShortRead},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fixture;
    fixture.data = Pattern(3 * kBinaryReadSize);
    if (c.fault == Fault::kReadFailsWhileAWriteIsSent) fixture.failAfter = kBinaryFirstPieceSize;
    auto body = fixture.Get();
    body->Start();
    ASSERT_EQ(1u, body->out.pending.size());
    ASSERT_EQ(1u, fixture.scheduler->tasks.size());
    const Common::Error writeFailure(kWriteFailure, "connection reset", ERROR_LOCATION);
    switch (c.fault) {
      case Fault::kReadFailsWhileAWriteIsSent:
        fixture.scheduler->RunNext();
        EXPECT_TRUE(body->done.errors.empty());
        body->CompleteWrite();
        break;
      case Fault::kWriteFailsWhileTheNextIsRead:
        body->out.Complete(writeFailure);
        EXPECT_TRUE(body->done.errors.empty());
        fixture.scheduler->RunNext();
        break;
      case Fault::kWriteFailsWithTheNextBehindIt:
        fixture.scheduler->RunNext();
        ASSERT_EQ(2u, body->out.pending.size());
        body->out.Complete(writeFailure);
        EXPECT_TRUE(body->done.errors.empty());
        body->CompleteWrite();
        break;
      case Fault::kQueueDropsTheNextRead:
        fixture.scheduler->tasks.clear();
        EXPECT_TRUE(body->done.errors.empty());
        body->CompleteWrite();
        break;
    }
    EXPECT_TRUE(fixture.scheduler->tasks.empty());
    EXPECT_TRUE(body->out.pending.empty());
    EXPECT_EQ(c.written, body->out.written.size());
    ASSERT_EQ(1u, body->done.errors.size());
    EXPECT_EQ(c.code, body->done.errors[0].GetCode());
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
    ASSERT_EQ(1u, body->out.pending.size());
    EXPECT_TRUE(body->done.errors.empty());
    body->CompleteWrite();
    ASSERT_EQ(1u, body->done.errors.size());
    EXPECT_TRUE(body->done.errors[0].IsSuccess());
  }
}

// The last piece's write ends the body itself, so that a queue closed after
// the last read cannot fail a body that is sent whole (the queue is busy here,
// so that a first piece is read there too).
TEST(BinaryDownloadTest, TheLastWriteEndsTheBodyWithoutAnotherQueuedStep) {
  for (const std::uint64_t size : {kBinaryFirstPieceSize, kBinaryReadSize}) {
    SCOPED_TRACE(size);
    Fixture fixture;
    fixture.data = Pattern(size);
    fixture.scheduler->idle = false;
    auto body = fixture.Get();
    body->Start();
    while (!fixture.scheduler->tasks.empty()) fixture.scheduler->RunNext();
    EXPECT_EQ(size, body->out.written.size());
    fixture.scheduler->open = false;
    while (!body->out.pending.empty()) body->CompleteWrite();
    EXPECT_TRUE(fixture.data == body->out.written);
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
