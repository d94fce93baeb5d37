#include "download/download_zip_task.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "archive/archive_errors.h"
#include "archive/data_reader.h"
#include "concurrency/buffer.h"
#include "concurrency/canceller.h"
#include "http/archive_trace_test_util.h"
#include "http/archive_tracer.h"
#include "http/in_task_scheduler.h"
#include "http/session_test_util.h"

namespace ArchiveServer {
namespace {

constexpr std::uint32_t kReadFailure = 0x2A00015;
constexpr std::uint32_t kWriteFailure = 0x2A0F00D;

// Hands out `data` in pieces of at most the size asked for, `chunk` bytes at
// most per read; fails at read number `failAt` (1-based) when set.
class ScriptedStream final : public InputStream {
 public:
  ScriptedStream(std::string data, std::size_t chunk, int failAt, bool nullAtEnd)
      : data_(std::move(data)), chunk_(chunk), failAt_(failAt), nullAtEnd_(nullAtEnd) {}

  std::unique_ptr<AppBackup::Buffer> Read(std::uint64_t maxSize) override {
    ++reads;
    largestRequest = std::max(largestRequest, maxSize);
    if (reads == failAt_) throw Common::Error(kReadFailure, "Naming rule failed.", ERROR_LOCATION);
    const std::size_t size = std::min<std::size_t>({chunk_, data_.size() - position_, maxSize});
    if (size == 0 && nullAtEnd_) return nullptr;
    auto buffer = AppBackup::CreateUninitializedBuffer(size);
    if (size) std::memcpy(buffer->GetData(), data_.data() + position_, size);
    position_ += size;
    return buffer;
  }
  std::uint64_t GetSize() override { return kUnknownSize; }

  int reads = 0;
  std::uint64_t largestRequest = 0;

 private:
  const std::string data_;
  const std::size_t chunk_;
  const int failAt_;
  const bool nullAtEnd_;
  std::size_t position_ = 0;
};

// Keeps queued tasks for the test to run; refuses schedule number `refuseAt`,
// and every schedule once terminated.
class ManualScheduler final : public Http::InTaskScheduler {
 public:
  explicit ManualScheduler(int refuseAt = 0) : refuseAt_(refuseAt) {}
  bool Schedule(std::shared_ptr<AppBackup::Concurrency::Task> task) override {
    if (++scheduled == refuseAt_ || terminated) return false;
    tasks.push_back(std::move(task));
    return true;
  }
  // As a terminated queue does: lets go of its tasks unrun.
  void Terminate() {
    terminated = true;
    auto dropped = std::move(tasks);
    tasks.clear();
  }
  std::deque<std::shared_ptr<AppBackup::Concurrency::Task>> tasks;
  int scheduled = 0;
  bool terminated = false;

 private:
  const int refuseAt_;
};

// Records what is written; the test completes the writes in order. The
// engine holds at most two pieces that are not yet written.
class ManualWriteStream final : public Http::Streams::WriteStream {
 public:
  Common::Error Flush() override { return Common::Error(); }
  Common::Error Cancel(Common::Error) override { return Common::Error(); }
  Common::Error Close() override { return Common::Error(); }
  void Write(std::vector<Http::DataBlock> blocks, std::shared_ptr<Http::Streams::AsyncWriteHandler> handler) override {
    EXPECT_LT(pending.size(), 2u) << "a third piece handed over before the first was written";
    for (const auto& block : blocks) {
      pieces.emplace_back(reinterpret_cast<const char*>(block.data.get()), block.size);
    }
    pending.push_back(std::move(handler));
  }
  // Tells the oldest write's writer.
  void Complete(Common::Error error) {
    auto handler = std::move(pending.front());
    pending.pop_front();
    handler->OnWritten(std::move(error));
  }
  std::vector<std::string> pieces;
  std::deque<std::shared_ptr<Http::Streams::AsyncWriteHandler>> pending;
};

class BodyEnd final : public Http::Streams::AsyncWriteHandler {
 public:
  void OnWritten(Common::Error error) override { ends.push_back(std::move(error)); }
  std::vector<Common::Error> ends;
};

// One download's body being written: the answer task has run and the
// engine has started the body; the test runs the queue and the writes.
struct PumpRun {
  PumpRun(const std::string& data, std::size_t chunk, int failReadAt, bool nullAtEnd, int refuseScheduleAt)
      : stream(std::make_shared<ScriptedStream>(data, chunk, failReadAt, nullAtEnd)),
        scheduler(std::make_shared<ManualScheduler>(refuseScheduleAt)) {
    DownloadZipTask task(stream, "archive", scheduler, CreateArchiveTracer("zip"), response, handler,
                         [this] { ++removes; });
    task.Execute();
    EXPECT_TRUE(handler.Wait().IsSuccess());
    EXPECT_EQ(handler.Count(), 1u);
    if (response) {
      EXPECT_EQ(response->GetBody()->Write(output, end), nullptr);
    }
  }

  // Runs the next queued step.
  void RunOne() {
    auto next = std::move(scheduler->tasks.front());
    scheduler->tasks.pop_front();
    next->Execute();
  }
  // Runs queued steps until none is left.
  void RunQueue() {
    while (!scheduler->tasks.empty()) RunOne();
  }

  std::shared_ptr<ScriptedStream> stream;
  std::shared_ptr<ManualScheduler> scheduler;
  std::unique_ptr<Http::Response> response;
  Http::Testing::RecordingHandler handler;
  ManualWriteStream output;
  BodyEnd end;
  int removes = 0;
};

struct Download {
  std::vector<std::string> pieces;
  std::vector<Common::Error> ends;
  int removes = 0;
  int reads = 0;
  std::uint64_t largestRequest = 0;
};

// Runs a whole download: the answer task, then the pump, completing each
// write at once (write number `failWriteAt` fails).
Download RunDownload(const std::string& data, std::size_t chunk, int failReadAt, bool nullAtEnd, int failWriteAt,
                     int refuseScheduleAt) {
  PumpRun run(data, chunk, failReadAt, nullAtEnd, refuseScheduleAt);
  Download result;
  if (!run.response) return result;
  int writes = 0;
  while (run.end.ends.empty()) {
    if (!run.output.pending.empty()) {
      run.output.Complete(++writes == failWriteAt ? Common::Error(kWriteFailure, "Connection reset.", ERROR_LOCATION)
                                                  : Common::Error());
    } else if (!run.scheduler->tasks.empty()) {
      auto next = std::move(run.scheduler->tasks.front());
      run.scheduler->tasks.pop_front();
      next->Execute();
    } else {
      ADD_FAILURE() << "the pump stalled";
      break;
    }
  }
  EXPECT_TRUE(run.scheduler->tasks.empty());
  EXPECT_TRUE(run.output.pending.empty());
  result.pieces = run.output.pieces;
  result.ends = run.end.ends;
  result.removes = run.removes;
  result.reads = run.stream->reads;
  result.largestRequest = run.stream->largestRequest;
  return result;
}

std::string Bytes(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
  return bytes;
}

TEST(DownloadZipTaskTest, PumpsPiecesUntilTheStreamEnds) {
  const std::string big = Bytes(2 * kZipPieceSize + 88000);
  struct Case {
    const char* name;
    std::string data;
    std::size_t chunk;
    std::vector<std::size_t> pieceSizes;
  };
  const Case cases[] = {
      {"empty stream", "", 100, {}},
      {"small reads", "abcde", 3, {3, 2}},
      {"pieces capped at kZipPieceSize", big, big.size(), {kZipPieceSize, kZipPieceSize, 88000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Testing::TraceRecorder trace;
    const Download download = RunDownload(c.data, c.chunk, 0, false, 0, 0);
    std::vector<std::size_t> sizes;
    std::string joined;
    for (const auto& piece : download.pieces) {
      sizes.push_back(piece.size());
      joined += piece;
    }
    EXPECT_EQ(sizes, c.pieceSizes);
    EXPECT_EQ(joined, c.data);
    ASSERT_EQ(download.ends.size(), 1u);
    EXPECT_TRUE(download.ends[0].IsSuccess());
    EXPECT_EQ(download.removes, 1);
    EXPECT_EQ(download.largestRequest, kZipPieceSize);
    bool completed = false;
    for (const auto& line : trace.Lines())
      completed |= line.text.find("Binary stream read completed.") != std::string::npos;
    EXPECT_TRUE(completed);
  }
}

TEST(DownloadZipTaskTest, FailuresEndTheBodyAbnormally) {
  struct Case {
    const char* name;
    int failReadAt;
    bool nullAtEnd;
    int failWriteAt;
    int refuseScheduleAt;
    std::vector<std::string> pieces;
    std::uint32_t endCode;
    int removes;
    int reads;
    const char* traced;
  };
  const char* readFailed = "Binary stream read failed. Sending EOF to stream";
  const Case cases[] = {
      // The bytes gathered by a failing read are not sent.
      {"read fails", 3, false, 0, 0, {"ab", "cd"}, kReadFailure, 1, 3, readFailed},
      // An aborted stream (an item without data) answers no buffer: the file
      // is cut short, so the body must not end as a complete one.
      {"no buffer", 0, true, 0, 0, {"ab", "cd", "ef", "gh"}, kErrorItemQuery, 1, 5, readFailed},
      // The client went away: nothing more is read; the session expires.
      {"write fails", 0, false, 2, 0, {"ab", "cd"}, kWriteFailure, 0, 2, "Body binary stream write failed."},
      {"queue shut down", 0, false, 0, 2, {"ab"}, 1, 1, 1, "Failed to schedule the next piece of the download."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Testing::TraceRecorder trace;
    const Download download = RunDownload("abcdefgh", 2, c.failReadAt, c.nullAtEnd, c.failWriteAt, c.refuseScheduleAt);
    EXPECT_EQ(download.pieces, c.pieces);
    ASSERT_EQ(download.ends.size(), 1u);
    EXPECT_EQ(download.ends[0].GetCode(), c.endCode);
    EXPECT_EQ(download.removes, c.removes);
    EXPECT_EQ(download.reads, c.reads);
    bool traced = false;
    for (const auto& line : trace.Lines()) {
      traced |= line.level == 4 && line.text.find(c.traced) != std::string::npos;
    }
    EXPECT_TRUE(traced);
  }
}

TEST(DownloadZipTaskTest, ReadsTheNextPieceWhileTheEngineSendsOne) {
  PumpRun run("abcdefgh", 2, 0, false, 0);
  // Two pieces are handed over before either is written, and no third is
  // read while the engine holds both.
  run.RunQueue();
  EXPECT_EQ(run.output.pieces, (std::vector<std::string>{"ab", "cd"}));
  EXPECT_EQ(run.stream->reads, 2);
  // Each written piece makes room for one more, read at once.
  run.output.Complete(Common::Error());
  run.RunQueue();
  EXPECT_EQ(run.output.pieces, (std::vector<std::string>{"ab", "cd", "ef"}));
  EXPECT_EQ(run.output.pending.size(), 2u);
  while (run.end.ends.empty() && (!run.output.pending.empty() || !run.scheduler->tasks.empty())) {
    if (!run.output.pending.empty()) run.output.Complete(Common::Error());
    run.RunQueue();
  }
  EXPECT_EQ(run.output.pieces, (std::vector<std::string>{"ab", "cd", "ef", "gh"}));
  ASSERT_EQ(run.end.ends.size(), 1u);
  EXPECT_TRUE(run.end.ends[0].IsSuccess());
  EXPECT_EQ(run.removes, 1);
}

TEST(DownloadZipTaskTest, TheBodyEndsOnlyOnceEveryPieceHandedOverIsWritten) {
  // Two pieces are on their way when the stream ends, a read fails or the
  // first write fails; the end waits for both.
  struct Case {
    const char* name;
    std::string data;
    int failReadAt;
    std::vector<Common::Error> writes;
    std::vector<std::string> pieces;
    std::uint32_t endCode;
    int removes;
    int reads;
  };
  const Common::Error ok;
  const Common::Error reset(kWriteFailure, "Connection reset.", ERROR_LOCATION);
  const Case cases[] = {
      {"stream ends", "abcd", 0, {ok, ok}, {"ab", "cd"}, 0, 1, 3},
      {"read fails", "abcdef", 3, {ok, ok}, {"ab", "cd"}, kReadFailure, 1, 3},
      // The engine fails the piece behind a failed one; nothing more is read.
      {"first write fails", "abcdef", 0, {reset, reset}, {"ab", "cd"}, kWriteFailure, 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PumpRun run(c.data, 2, c.failReadAt, false, 0);
    run.RunQueue();
    ASSERT_EQ(run.output.pending.size(), 2u);
    for (const Common::Error& write : c.writes) {
      EXPECT_TRUE(run.end.ends.empty());
      run.output.Complete(write);
      run.RunQueue();
    }
    EXPECT_EQ(run.output.pieces, c.pieces);
    EXPECT_TRUE(run.output.pending.empty());
    EXPECT_TRUE(run.scheduler->tasks.empty());
    ASSERT_EQ(run.end.ends.size(), 1u);
    EXPECT_EQ(run.end.ends[0].GetCode(), c.endCode);
    EXPECT_EQ(run.removes, c.removes);
    EXPECT_EQ(run.stream->reads, c.reads);
  }
}

TEST(DownloadZipTaskTest, AStepTheQueueDropsUnrunEndsTheBody) {
  // The queue is terminated (as at a logout) with a step queued, after
  // `stepsRun` steps and `writesDone` writes; a pump whose step never runs
  // must still end the body, or the engine holds the connection for good.
  // The session is left to expire: the queue drops its steps within its
  // termination.
  struct Case {
    const char* name;
    std::string data;
    int stepsRun;
    int writesDone;
    bool endsAtOnce;  // else once the piece on its way is written
    std::vector<std::string> pieces;
    std::uint32_t endCode;
    int reads;
  };
  const Case cases[] = {
      {"the first step", "abcd", 0, 0, true, {}, 1, 0},
      {"a step behind a piece on its way", "abcd", 1, 0, false, {"ab"}, 1, 1},
      {"the step that ends a whole body", "ab", 2, 1, true, {"ab"}, 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Testing::TraceRecorder trace;
    PumpRun run(c.data, 2, 0, false, 0);
    for (int i = 0; i < c.stepsRun; ++i) run.RunOne();
    for (int i = 0; i < c.writesDone; ++i) run.output.Complete(Common::Error());
    ASSERT_FALSE(run.scheduler->tasks.empty());
    run.scheduler->Terminate();
    EXPECT_EQ(run.end.ends.size(), c.endsAtOnce ? 1u : 0u);
    while (!run.output.pending.empty()) run.output.Complete(Common::Error());
    EXPECT_TRUE(run.scheduler->tasks.empty());
    EXPECT_EQ(run.output.pieces, c.pieces);
    ASSERT_EQ(run.end.ends.size(), 1u);
    EXPECT_EQ(run.end.ends[0].GetCode(), c.endCode);
    EXPECT_EQ(run.removes, 0);
    EXPECT_EQ(run.stream->reads, c.reads);
    const char* traced =
        c.endCode ? "Failed to schedule the next piece of the download." : "Binary stream read completed.";
    bool found = false;
    for (const auto& line : trace.Lines()) found |= line.text.find(traced) != std::string::npos;
    EXPECT_TRUE(found);
  }
}

TEST(DownloadZipTaskTest, TheAnswerTaskAlwaysAnswersItsRequest) {
  // Let go of unrun, as a terminated queue lets go of what it holds, the
  // task tells its handler that the request was canceled; abandoned by a
  // caller whose queue refused it, it leaves the answer to that caller.
  struct Case {
    const char* name;
    bool abandoned;
    std::size_t told;
  };
  const Case cases[] = {{"dropped unrun", false, 1}, {"abandoned", true, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Http::Response> response;
    Http::Testing::RecordingHandler handler;
    int removes = 0;
    {
      auto task = std::make_shared<DownloadZipTask>(std::make_shared<ScriptedStream>("ab", 1, 0, false), "archive",
                                                    std::make_shared<ManualScheduler>(), CreateArchiveTracer("zip"),
                                                    response, handler, [&] { ++removes; });
      if (c.abandoned) task->Abandon();
    }
    ASSERT_EQ(handler.Count(), c.told);
    if (c.told) {
      EXPECT_EQ(handler.Wait().GetCode(), AppBackup::kErrorCanceled);
    }
    EXPECT_EQ(response, nullptr);
    EXPECT_EQ(removes, 0);
  }
}

TEST(DownloadZipTaskTest, TheAnswerIsAFixedZipAnswerOfUnknownSize) {
  auto scheduler = std::make_shared<ManualScheduler>();
  std::unique_ptr<Http::Response> response;
  Http::Testing::RecordingHandler handler;
  DownloadZipTask task(std::make_shared<ScriptedStream>("", 1, 0, false), "archive", scheduler,
                       CreateArchiveTracer("zip"), response, handler, [] {});
  task.Execute();
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(response->GetStatus(), 200);
  Http::Body* body = response->GetBody();
  response->SetStatus(404);
  response->SetBody(Http::CreateEmptyBody());
  EXPECT_EQ(response->GetStatus(), 200);
  EXPECT_EQ(response->GetBody(), body);
  EXPECT_FALSE(body->IsSizeKnown());
  EXPECT_EQ(body->GetSize(), InputStream::kUnknownSize);
  EXPECT_EQ(body->GetData(100), nullptr);

  Http::StdMapHeaders expected;
  expected.Set("Accept-Ranges", "bytes");
  expected.Set("Content-Disposition", "Attachment; filename=archive.zip");
  expected.Set("Content-Type", "application/zip");
  struct Collector final : Http::HeaderVisitor {
    void Visit(const std::string& name, const std::string& value) override { headers[name] = value; }
    std::map<std::string, std::string> headers;
  } actual, wanted;
  response->GetHeaders().Visit(actual);
  expected.Visit(wanted);
  EXPECT_EQ(actual.headers, wanted.headers);
  EXPECT_TRUE(scheduler->tasks.empty());  // nothing is read before the engine writes the body
}

TEST(DownloadZipTaskTest, ContentDispositionNeverCarriesControlsOrUnquotedSpecials) {
  struct Case {
    std::string fileName;
    std::string expected;
  };
  const Case cases[] = {
      {"archive", "Attachment; filename=archive.zip"},
      {"my-backup_2024.v1", "Attachment; filename=my-backup_2024.v1.zip"},
      {"", "Attachment; filename=archive.zip"},
      {"\x01\x7f\r\n", "Attachment; filename=archive.zip"},
      {"My Photos", "Attachment; filename=\"My Photos.zip\"; filename*=UTF-8''My%20Photos.zip"},
      {"a\r\nSet-Cookie: x=1",
       "Attachment; filename=\"aSet-Cookie: x=1.zip\"; filename*=UTF-8''aSet-Cookie%3A%20x%3D1.zip"},
      {"a\"b\\c;d", "Attachment; filename=\"a\\\"b\\\\c;d.zip\"; filename*=UTF-8''a%22b%5Cc%3Bd.zip"},
      {"Gr\xC3\xBC\xC3\x9F"
       "e",
       "Attachment; filename=\"Gr__e.zip\"; filename*=UTF-8''Gr%C3%BC%C3%9Fe.zip"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MakeContentDisposition(c.fileName), c.expected) << c.fileName;
  }
}

}  // namespace
}  // namespace ArchiveServer
