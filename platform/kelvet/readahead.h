// Read-ahead advice for a reader that walks a file front to back in large
// pieces: once a run of sequential reads is seen, the kernel is asked to load
// the next stretch before it is needed.
#pragma once

#include <cstdint>

namespace Kelvet {

class SequentialAdvice {
 public:
  // Notes a read of amount bytes at offset of fd and advises ahead when the
  // read continues the previous one.
  void Note(int fd, int64_t offset, int64_t amount);

 private:
  int64_t next_ = -1;
  int64_t prefetched_ = 0;
};

}  // namespace Kelvet
