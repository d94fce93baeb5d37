#include "platform/http_engine/ring.h"

#include <liburing.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>

namespace HttpEngine {
namespace {

// Room for the operations of a few hundred connections per pass; more wait
// for a flush of their own (Sqe), and completions beyond the completion
// queue are kept by the kernel (IORING_FEAT_NODROP) until reaped.
constexpr unsigned kEntries = 1024;

// What the ring relies on: completions never dropped, reads and writes that
// wait by polling (not in a kernel thread), and submissions whose arguments
// the kernel copies when they are submitted.
constexpr unsigned kNeededFeatures = IORING_FEAT_NODROP | IORING_FEAT_FAST_POLL | IORING_FEAT_SUBMIT_STABLE;

// Completions are handed to the worker at its next system call, instead of
// interrupting it while it runs. A busy worker makes one soon; an idle one,
// asleep in its context's wait, is woken as before. Without this, a receive
// that completes while the worker runs interrupts its processor (a
// reschedule IPI): with four busy workers, about one answer in five paid
// for one.
constexpr unsigned kCooperative = IORING_SETUP_COOP_TASKRUN | IORING_SETUP_TASKRUN_FLAG;

bool TurnedOff() {
  const char* setting = std::getenv("VELTORA_IO_URING");
  return setting && std::strcmp(setting, "0") == 0;
}

}  // namespace

class Ring::Impl {
 public:
  Impl(boost::asio::io_context& context, Ring& owner) : context_(context), owner_(owner), watch_(context) {}

  // Sets the ring up; false when the kernel cannot give one that serves.
  bool Open() {
    io_uring_params params{};
    const auto init = [&](unsigned flags) {
      params = io_uring_params{};
      params.flags = flags;
      return io_uring_queue_init_params(kEntries, &ring_, &params);
    };
    int result = init(kCooperative);
    if (result == -EINVAL) result = init(0);  // a kernel from before 5.19
    if (result < 0) return false;
    open_ = true;
    if ((params.features & kNeededFeatures) != kNeededFeatures) return false;
    // The context watches the ring's own descriptor, which it gives back
    // (release) instead of closing.
    boost::system::error_code error;
    watch_.assign(ring_.ring_fd, error);
    return !error;
  }

  ~Impl() {
    if (!open_) return;
    AbandonAll();
    if (watch_.is_open()) watch_.release();
    io_uring_queue_exit(&ring_);
  }

  io_uring_sqe* Start(RingOp& op) {
    io_uring_sqe* sqe = NextSqe();
    io_uring_sqe_set_data(sqe, &op);
    op.ring_ = &owner_;
    op.previous_ = nullptr;
    op.next_ = outstanding_;
    if (outstanding_) outstanding_->previous_ = &op;
    outstanding_ = &op;
    return sqe;
  }

  void Cancel(RingOp& op) {
    io_uring_sqe* sqe = NextSqe();
    io_uring_prep_cancel(sqe, &op, 0);
    io_uring_sqe_set_data(sqe, nullptr);  // its own outcome does not matter
  }

  bool CompletingAtOnce() const { return atOnce_; }

 private:
  // A free submission entry; the flush that hands it to the kernel is posted
  // with the first one of a pass.
  io_uring_sqe* NextSqe() {
    io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
    while (!sqe) {  // full: hand the queue to the kernel now
      io_uring_submit(&ring_);
      sqe = io_uring_get_sqe(&ring_);
    }
    PostFlush();
    return sqe;
  }

  void PostFlush() {
    if (flushPosted_) return;
    flushPosted_ = true;
    boost::asio::post(context_, [this] { Flush(); });
  }

  // Hands what this pass started to the kernel in one call, reports what it
  // completed at once, and watches for the rest. Completions that came
  // while the ring waited are reported first, so that the rest are known to
  // have completed at once.
  void Flush() {
    flushPosted_ = false;
    Reap();
    io_uring_submit(&ring_);
    atOnce_ = true;
    Reap();
    atOnce_ = false;
  }

  // Reports every completion there is, then makes sure the context watches
  // the ring while operations are outstanding.
  void Reap() {
    for (;;) {
      reaped_.clear();
      io_uring_cqe* cqe = nullptr;
      unsigned head = 0;
      unsigned count = 0;
      io_uring_for_each_cqe(&ring_, head, cqe) {
        if (void* data = io_uring_cqe_get_data(cqe)) reaped_.emplace_back(static_cast<RingOp*>(data), cqe->res);
        ++count;
      }
      io_uring_cq_advance(&ring_, count);
      if (count == 0) {
        if (!io_uring_cq_has_overflow(&ring_)) break;
        io_uring_get_events(&ring_);  // moves the completions the kernel kept into the queue
        if (io_uring_cq_ready(&ring_) == 0) break;
        continue;
      }
      // Operations that these completions start complete in a later round.
      for (const auto& [op, result] : reaped_) {
        Unlink(*op);
        op->Complete(result);
      }
    }
    if (outstanding_ && !watching_) {
      Watch();
    } else if (!outstanding_ && watching_) {
      // An idle ring leaves the context: its wait would keep it running.
      boost::system::error_code ignored;
      watch_.cancel(ignored);
    }
  }

  // Waits through the context until the ring has completions.
  void Watch() {
    watching_ = true;
    watch_.async_wait(boost::asio::posix::descriptor_base::wait_read, [this](boost::system::error_code error) {
      watching_ = false;
      if (!error) return Reap();
      // Cancelled as the ring went idle; it may have work again since. (A
      // ring that is gone has a context that no longer runs.)
      if (outstanding_) Watch();
    });
    // The context hears of completions that arrive from now on; those that
    // came before are reported by the next flush.
    if (io_uring_cq_ready(&ring_) > 0 || io_uring_cq_has_overflow(&ring_)) PostFlush();
  }

  void Unlink(RingOp& op) {
    if (op.previous_) {
      op.previous_->next_ = op.next_;
    } else {
      outstanding_ = op.next_;
    }
    if (op.next_) op.next_->previous_ = op.previous_;
    op.ring_ = nullptr;
    op.previous_ = op.next_ = nullptr;
  }

  // The thread that ran the context has ended, and the kernel cancelled its
  // operations as it ended: their memory is free. Their completions are
  // dropped with the ring, and their owners let go.
  void AbandonAll() {
    while (outstanding_) {
      RingOp& op = *outstanding_;
      Unlink(op);
      op.Abandon();  // may free other operations' owners, never an outstanding one
    }
  }

  boost::asio::io_context& context_;
  Ring& owner_;
  io_uring ring_{};
  bool open_ = false;
  boost::asio::posix::stream_descriptor watch_;
  bool watching_ = false;
  bool flushPosted_ = false;
  bool atOnce_ = false;            // while reporting the completions of a submission
  RingOp* outstanding_ = nullptr;  // a list through the operations themselves
  std::vector<std::pair<RingOp*, int>> reaped_;
};

std::unique_ptr<Ring> Ring::Open(boost::asio::io_context& context) {
  if (TurnedOff()) return nullptr;
  std::unique_ptr<Ring> ring(new Ring(context));
  if (!ring->impl_->Open()) return nullptr;
  return ring;
}

Ring::Ring(boost::asio::io_context& context) : impl_(std::make_unique<Impl>(context, *this)) {}

Ring::~Ring() = default;

void Ring::Receive(RingOp& op, int descriptor, void* data, std::size_t size) {
  io_uring_prep_recv(impl_->Start(op), descriptor, data, size, 0);
}

void Ring::Send(RingOp& op, int descriptor, const msghdr& message) {
  io_uring_prep_sendmsg(impl_->Start(op), descriptor, &message, MSG_NOSIGNAL);
}

void Ring::Cancel(RingOp& op) {
  if (op.ring_ == this) impl_->Cancel(op);
}

bool Ring::CompletingAtOnce() const { return impl_->CompletingAtOnce(); }

}  // namespace HttpEngine
