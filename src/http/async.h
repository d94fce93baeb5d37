// Completion interfaces of the HTTP model: a write that ended, data blocks;
// the request job and its action handler come from concurrency/async_job.h.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "common/error.h"
#include "common/non_copyable.h"
#include "concurrency/async_job.h"

namespace Http {

// One element of a block list: `size` bytes of `data` count; arrays made by
// the system are released with DeleteBytes and have capacity == size.
struct DataBlock {
  std::shared_ptr<unsigned char> data;
  std::uint64_t size = 0;
  std::uint64_t capacity = 0;
};

// Array delete; nothing for null.
void DeleteBytes(unsigned char* bytes);
// A new array of `size` bytes owned by a shared pointer that releases it with
// DeleteBytes.
std::shared_ptr<unsigned char> NewBytes(std::uint64_t size);

namespace Streams {

// Told when a write ended; an empty error means success.
class AsyncWriteHandler : public Common::NonCopyable {
 public:
  virtual ~AsyncWriteHandler() = default;
  virtual void OnWritten(Common::Error error) = 0;
};

// The engine's output stream for a body.
class WriteStream : public Common::NonCopyable {
 public:
  virtual ~WriteStream() = default;
  // Not called by the system itself; decorators forward it.
  virtual Common::Error Flush() = 0;
  // Abandons the write in progress.
  virtual Common::Error Cancel(Common::Error reason) = 0;
  // Sends each block's first `size` bytes in order and tells `handler` when the
  // write is done or failed; the shared owner keeps the handler alive until then.
  virtual void Write(std::vector<DataBlock> blocks, std::shared_ptr<AsyncWriteHandler> handler) = 0;
  // Not called by the system itself; decorators forward it.
  virtual Common::Error Close() = 0;
};

}  // namespace Streams
}  // namespace Http
