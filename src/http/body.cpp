/*
 * Keeps body bytes in shared blocks and hands them to streams without copying. A write makes a job
 * with its own copy of the block list; the job passes itself to the stream as the handler and
 * relays the stream's answer to the caller's handler. Readers that need contiguous bytes get the
 * first block when it is long enough, else a joined copy that is made once and kept in flat_.
 * TakeBodyBytes works on any body, sharing its bytes where it can and copying them otherwise.
 */
#include "http/body.h"

#include <algorithm>
#include <cstring>

namespace Http {

void DeleteBytes(unsigned char* bytes) { delete[] bytes; }

std::shared_ptr<unsigned char> NewBytes(std::uint64_t size) {
  return std::shared_ptr<unsigned char>(new unsigned char[size], DeleteBytes);
}

namespace {

// The job of one body write: its own copy of the block list keeps the bytes
// alive for the stream, whatever happens to the body.
class WriteJob final : public Async::Job,
                       public Streams::AsyncWriteHandler,
                       public std::enable_shared_from_this<WriteJob> {
 public:
  WriteJob(std::vector<DataBlock> blocks, Streams::WriteStream& stream, Streams::AsyncWriteHandler& handler)
      : blocks_(std::move(blocks)), stream_(stream), handler_(handler) {}

  void Start() {
    // With no blocks the handler is told at once, before Write has returned the job to its caller.
    if (blocks_.empty()) return handler_.OnWritten(Common::Error());
    // shared_from_this needs a job already owned by a shared pointer, so this cannot move into the
    // constructor.
    stream_.Write(blocks_, std::shared_ptr<Streams::AsyncWriteHandler>(shared_from_this()));
  }
  void OnWritten(Common::Error error) override { handler_.OnWritten(std::move(error)); }
  // The end of a cancelled write is what the stream then tells the handler.
  void Cancel() override { IgnoreError(stream_.Cancel(Common::Error(1, ERROR_LOCATION_AT("Cancel", __LINE__)))); }

 private:
  std::vector<DataBlock> blocks_;
  Streams::WriteStream& stream_;
  Streams::AsyncWriteHandler& handler_;
};

}  // namespace

const unsigned char* BlockChainBody::GetData(std::uint64_t minimum) {
  if (blocks_.empty()) return nullptr;
  const std::uint64_t total = GetSize();
  const std::uint64_t wanted = std::min(minimum, total);
  // With blocks of 3 and 5 bytes, a minimum of 3 gets the first block and a minimum of 4 the
  // joined copy of 8.
  if (blocks_.front().size >= wanted) return blocks_.front().data.get();
  if (!flat_.data) {
    auto data = NewBytes(total);
    std::uint64_t offset = 0;
    for (const DataBlock& block : blocks_) {
      // A block of size 0 may have null data, which memcpy must not be given even for no bytes.
      if (block.size) std::memcpy(data.get() + offset, block.data.get(), block.size);
      offset += block.size;
    }
    // The length is kept in capacity, and ShareBytes reads it from there.
    flat_ = DataBlock{std::move(data), 0, total};
  }
  return flat_.data.get();
}

DataBlock BlockChainBody::ShareBytes() {
  if (blocks_.size() == 1) return blocks_.front();
  const unsigned char* data = GetData(UINT64_MAX);
  if (!data) return DataBlock();
  return DataBlock{flat_.data, flat_.capacity, flat_.capacity};
}

std::uint64_t BlockChainBody::GetSize() {
  std::uint64_t total = 0;
  for (const DataBlock& block : blocks_) total += block.size;
  return total;
}

std::shared_ptr<Async::Job> BlockChainBody::Write(Streams::WriteStream& stream, Streams::AsyncWriteHandler& handler) {
  auto job = std::make_shared<WriteJob>(blocks_, stream, handler);
  job->Start();
  return job;
}

StringBody::StringBody(const std::string& text) : BlockBody(NewBytes(text.size()), text.size()) {
  if (!text.empty()) std::memcpy(GetBlocks().front().data.get(), text.data(), text.size());
}

std::unique_ptr<Body> CreateEmptyBody() { return std::make_unique<BlockChainBody>(); }

DataBlock TakeBodyBytes(Body& body) {
  const std::uint64_t size = body.GetSize();
  if (size == 0) return DataBlock();
  DataBlock shared = body.ShareBytes();
  // A shared block counts only if it covers the whole body; otherwise the bytes are copied below.
  if (shared.data && shared.size == size) return shared;
  const unsigned char* data = body.GetData(UINT64_MAX);
  if (!data) Common::ThrowError(Common::Error(1, "The request body has no contiguous data.", ERROR_LOCATION));
  DataBlock copy{NewBytes(size), size, size};
  std::memcpy(copy.data.get(), data, size);
  return copy;
}

}  // namespace Http
