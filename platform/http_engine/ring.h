// A worker's io_uring: the writes of its plain connections, and their reads
// of requests that have likely arrived, go through it, so that the kernel
// takes all of them that one pass of the worker's loop starts in one system
// call, instead of one recv or send each. Internal to the engine.
//
// A worker that serves many small answers spends a good part of its time
// entering and leaving the kernel: a recv for each request and a send for
// each answer. Through the ring, every operation started while the worker
// runs its ready handlers is handed to the kernel at once, by a flush that
// runs after them; operations that the kernel completes at once (a send
// into a socket with room, a recv of bytes already there) are reported
// right after that same call. The rest complete later: the worker waits for
// them through its context, which watches the ring's descriptor while any
// operation is outstanding. An idle ring adds no work to its context, so a
// worker whose connections have all gone runs out of work as before.
//
// Open returns null where the kernel offers no io_uring with the features
// the ring needs (or it is turned off: VELTORA_IO_URING=0 in the
// environment); the engine then reads and writes through Asio alone.
//
// A ring belongs to one worker: it is opened and used on the thread that
// runs its context only, so that no other thread is tied to it in the
// kernel. An operation's outcome reaches its RingOp on that thread, as a
// completion handler would. The kernel hands completions to that thread at
// its next system call, and wakes it from a wait as it would for a signal,
// so a blocking call there that is not restarted after a signal (a socket
// read with a time-out, say) may fail with EINTR.
//
// Destroy a ring only once that thread has ended, and never run its context
// again: the kernel cancels a thread's operations when it ends, so their
// memory is free again. Each RingOp still outstanding is then abandoned
// (Abandon) instead of completed, in no particular order; each must keep its
// owner alive until then.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <memory>

#include <boost/asio/io_context.hpp>

namespace HttpEngine {

class Ring;

// One operation through the ring, embedded in its owner. At most one
// operation per RingOp is outstanding.
class RingOp {
 public:
  RingOp() = default;
  RingOp(const RingOp&) = delete;
  RingOp& operator=(const RingOp&) = delete;

 protected:
  ~RingOp() = default;

 private:
  friend class Ring;
  // The kernel's result: a byte count, or a negated errno (ECANCELED after
  // Ring::Cancel).
  virtual void Complete(int result) = 0;
  // The ring goes away with the operation outstanding: drop what it holds
  // without calling anyone.
  virtual void Abandon() = 0;

  Ring* ring_ = nullptr;  // while outstanding
  RingOp* previous_ = nullptr;
  RingOp* next_ = nullptr;
};

class Ring {
 public:
  // A ring for the worker of `context`, or null (see above).
  static std::unique_ptr<Ring> Open(boost::asio::io_context& context);

  ~Ring();
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;

  // Receives at most `size` bytes from socket `descriptor` into `data`.
  void Receive(RingOp& op, int descriptor, void* data, std::size_t size);
  // Sends the buffers of `message`, which must stay as they are until the
  // operation completes (MSG_NOSIGNAL: a closed peer is an error, not a
  // signal).
  void Send(RingOp& op, int descriptor, const msghdr& message);
  // Asks the kernel to end `op` early; it then completes with -ECANCELED,
  // or with its own result if that came first.
  void Cancel(RingOp& op);

  // Within a RingOp's Complete: whether the kernel completed it as it was
  // handed over (a receive found its bytes there), not after waiting.
  bool CompletingAtOnce() const;

 private:
  class Impl;
  explicit Ring(boost::asio::io_context& context);
  std::unique_ptr<Impl> impl_;
};

}  // namespace HttpEngine
