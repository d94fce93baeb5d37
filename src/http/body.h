// Bodies of requests and responses. The in-memory bodies hold their bytes as a
// list of shared blocks and never copy them to write them: a write hands the
// list to the stream in one call, and the job keeps the arrays alive until the
// stream lets go of it. A body is immutable once made; only a flattened copy
// for GetData is added on demand, at most once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/non_copyable.h"
#include "http/async.h"

namespace Http {

class Body : public Common::NonCopyable {
 public:
  virtual ~Body() = default;
  // Whether GetSize tells the final size before writing.
  virtual bool IsSizeKnown() = 0;
  // A contiguous view of at least the first min(minimum, size) bytes; null when
  // the body has no blocks. Pass UINT64_MAX for the whole body.
  virtual const unsigned char* GetData(std::uint64_t minimum) = 0;
  virtual std::uint64_t GetSize() = 0;
  // Starts writing the whole body into `stream` and tells `handler` at the end;
  // the job can cancel the write. Stream and handler must outlive the write.
  virtual std::shared_ptr<Async::Job> Write(Streams::WriteStream& stream, Streams::AsyncWriteHandler& handler) = 0;
  // The whole body as one block that shares the body's own bytes, when the
  // body holds them in memory; a block without data otherwise (and for an
  // empty body). The bytes are never changed, so a sharer may keep them
  // after the body is gone.
  virtual DataBlock ShareBytes() { return DataBlock(); }
};

class BlockChainBody : public Body {
 public:
  BlockChainBody() = default;
  explicit BlockChainBody(std::vector<DataBlock> blocks) : blocks_(std::move(blocks)) {}

  bool IsSizeKnown() override { return true; }
  const unsigned char* GetData(std::uint64_t minimum) override;
  std::uint64_t GetSize() override;
  std::shared_ptr<Async::Job> Write(Streams::WriteStream& stream, Streams::AsyncWriteHandler& handler) override;
  // The one block, or the flattened copy of several (made once, as GetData does).
  DataBlock ShareBytes() override;

  const std::vector<DataBlock>& GetBlocks() const { return blocks_; }

 private:
  std::vector<DataBlock> blocks_;
  DataBlock flat_;  // size stays 0; capacity is the total size once made
};

// Exactly one block of `size` bytes.
class BlockBody : public BlockChainBody {
 public:
  BlockBody(std::shared_ptr<unsigned char> data, std::uint64_t size)
      : BlockChainBody({DataBlock{std::move(data), size, size}}) {}
};

// One block holding a copy of the text (a block of size 0 for the empty text).
class StringBody : public BlockBody {
 public:
  explicit StringBody(const std::string& text);
};

// An empty BlockChainBody.
std::unique_ptr<Body> CreateEmptyBody();

// The whole of `body` as one block of `size` bytes (data null when empty):
// the body's own bytes where it shares them (Body::ShareBytes), else a copy
// read through GetData. Throws Common::Error when a body with bytes has no
// contiguous data.
DataBlock TakeBodyBytes(Body& body);

}  // namespace Http
