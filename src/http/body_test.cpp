/*
 * Tests in-memory bodies against a fake stream that stores the writes and the handler it is given.
 * The stream completes nothing by itself: a test plays the engine by calling OnWritten on the
 * stored handler, and a recorder collects what reaches the caller. This makes visible who ends a
 * write and who keeps the bytes alive in between.
 */
#include "http/body.h"

#include <gtest/gtest.h>

#include <cstring>

namespace Http {
namespace {

std::shared_ptr<unsigned char> BytesOf(const std::string& text) {
  auto data = NewBytes(text.size());
  std::memcpy(data.get(), text.data(), text.size());
  return data;
}

// A stream that keeps what it is asked to do; the test completes writes.
class FakeStream final : public Streams::WriteStream {
 public:
  Common::Error Flush() override { return Common::Error(); }
  Common::Error Cancel(Common::Error reason) override {
    cancels.push_back(reason);
    return Common::Error(7, ERROR_LOCATION);  // dropped by the job
  }
  void Write(std::vector<DataBlock> blocks, std::shared_ptr<Streams::AsyncWriteHandler> handler) override {
    writes.push_back(std::move(blocks));
    // Holds the job itself, so a write survives even when the test drops the job that Write
    // returned.
    pending = std::move(handler);
  }
  Common::Error Close() override { return Common::Error(); }

  std::vector<std::vector<DataBlock>> writes;
  std::vector<Common::Error> cancels;
  std::shared_ptr<Streams::AsyncWriteHandler> pending;
};

class Recorder final : public Streams::AsyncWriteHandler {
 public:
  void OnWritten(Common::Error error) override { results.push_back(error); }
  std::vector<Common::Error> results;
};

TEST(BodyTest, EmptyChainCompletesAtOnceWithoutTheStream) {
  BlockChainBody body;
  EXPECT_TRUE(body.IsSizeKnown());
  EXPECT_EQ(body.GetSize(), 0u);
  EXPECT_EQ(body.GetData(UINT64_MAX), nullptr);
  FakeStream stream;
  Recorder handler;
  auto job = body.Write(stream, handler);
  ASSERT_NE(job, nullptr);
  ASSERT_EQ(handler.results.size(), 1u);
  EXPECT_TRUE(handler.results[0].IsSuccess());
  // The success above came from the job, as an empty block list has nothing to send.
  EXPECT_TRUE(stream.writes.empty());
}

TEST(BodyTest, EmptyStringBodyIsOneEmptyBlock) {
  StringBody body("");
  EXPECT_NE(body.GetData(0), nullptr);
  FakeStream stream;
  Recorder handler;
  body.Write(stream, handler);
  ASSERT_EQ(stream.writes.size(), 1u);
  ASSERT_EQ(stream.writes[0].size(), 1u);
  EXPECT_EQ(stream.writes[0][0].size, 0u);
  // One block of size 0 is still a block, so the write goes to the stream and stays open until the
  // stream answers.
  EXPECT_TRUE(handler.results.empty());
  stream.pending->OnWritten(Common::Error());
  ASSERT_EQ(handler.results.size(), 1u);
}

TEST(BodyTest, GetDataFlattensOnlyWhenTheFirstBlockIsTooShort) {
  BlockChainBody body({DataBlock{BytesOf("abc"), 3, 3}, DataBlock{BytesOf("defgh"), 5, 5}});
  EXPECT_EQ(body.GetSize(), 8u);
  const unsigned char* first = body.GetBlocks()[0].data.get();
  EXPECT_EQ(body.GetData(3), first);
  // One byte more than the first block holds, the smallest minimum that forces the joined copy.
  const unsigned char* flat = body.GetData(4);
  ASSERT_NE(flat, first);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(flat), 8), "abcdefgh");
  // A short request still gets the first block after the joined copy exists.
  EXPECT_EQ(body.GetData(1), first);
  EXPECT_EQ(body.GetData(8), flat);
  // The same pointer again shows that the copy is made once.
  EXPECT_EQ(body.GetData(UINT64_MAX), flat);
}

TEST(BodyTest, WriteSharesTheBlocksAndPassesTheStreamsAnswerOn) {
  FakeStream stream;
  Recorder handler;
  // Watches the array without owning it, so expired() tells when the last real owner has gone.
  std::weak_ptr<unsigned char> bytes;
  std::shared_ptr<Async::Job> job;
  {
    auto body = std::make_unique<StringBody>("payload");
    bytes = body->GetBlocks()[0].data;
    job = body->Write(stream, handler);
    ASSERT_EQ(stream.writes.size(), 1u);
    EXPECT_EQ(stream.writes[0][0].data.get(), body->GetBlocks()[0].data.get());  // shared, not copied
  }
  // The body is gone; the job still holds the bytes.
  stream.writes.clear();
  EXPECT_FALSE(bytes.expired());

  job->Cancel();
  ASSERT_EQ(stream.cancels.size(), 1u);
  EXPECT_EQ(stream.cancels[0].GetCode(), 1u);
  // The function name comes from the location that the job gives explicitly for its cancel error.
  EXPECT_STREQ(stream.cancels[0].GetLocation().function, "Cancel");
  EXPECT_TRUE(handler.results.empty());  // only the stream reports the end

  stream.pending->OnWritten(Common::Error(0x2A20004, "gone", ERROR_LOCATION));
  ASSERT_EQ(handler.results.size(), 1u);
  EXPECT_EQ(handler.results[0].GetCode(), 0x2A20004u);
  job.reset();
  // The job and the pending handler own the same object, so both must go before its block list
  // frees the bytes.
  stream.pending.reset();
  EXPECT_TRUE(bytes.expired());
}

}  // namespace
}  // namespace Http
