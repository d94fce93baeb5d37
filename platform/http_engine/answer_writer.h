// A connection's writing of its answers: frames a handler's answer
// (ResponseFraming), writes its head and then its body as the answer hands
// it pieces (AnswerStream, callable from any thread), or writes one of the
// engine's own answers (a status, no body). A part of the connection (its
// CRTP base, as in the Beast server examples), run on its context except
// for the AnswerStream calls, which post to it. Internal to the engine (it
// includes Boost.Asio).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio.hpp>

#include "platform/http_engine/engine_error.h"
#include "platform/http_engine/handler_memory.h"
#include "platform/http_engine/loop_clock.h"
#include "platform/http_engine/response_framing.h"
#include "platform/http_engine/ring_ops.h"
#include "platform/http_engine/timeouts.h"

namespace HttpEngine {

// `Connection` gives its stream, lowest socket, ring, context, deadlines,
// the request's method, version and keep-alive, whether it is broken (Broken,
// Break), and what follows an answer: Finish once it is written whole,
// CloseAfterAnswer once a body of announced length is whole, Release when
// the answer ends otherwise, CloseNow on failure.
template <class Connection, bool kSecure>
class AnswerWriter {
 protected:
  using error_code = boost::system::error_code;

  explicit AnswerWriter(std::string serverName) : framing_(std::move(serverName)) {}

  // Writes a handler's answer: null (the handler failed) answers 500.
  void WriteAnswer(std::unique_ptr<Response> response) {
    if (!response) return SendStatus(500, false);
    Connection& connection = Self();
    response_ = std::move(response);
    response_->Headers(answerHeaders_);
    if (!framing_.PrepareAnswer(response_->Status(), answerHeaders_, response_->IsSizeKnown(), response_->Size(),
                                connection.method_, connection.version_, connection.keepAlive_)) {
      response_.reset();
      return SendStatus(500, false);
    }
    headPending_ = true;
    if (framing_.Kind() == Framing::None) return WriteHeadOnly();
    bodyHold_ = connection.shared_from_this();  // the body refers to the stream until it is done
    inWriteBody_ = true;
    std::shared_ptr<Job> job;
    bool failed = false;
    try {
      job = response_->WriteBody(answerStream_, answerStream_);
    } catch (...) {
      failed = true;
    }
    inWriteBody_ = false;
    LoopClock::NewPass();
    if (bodyHold_) bodyJob_ = std::move(job);  // unless the body has already ended
    if (failed) answerStream_.OnBodyWritten(false);
  }

  // An answer of the engine's own: status, no body.
  void SendStatus(unsigned status, bool close) {
    Connection& connection = Self();
    if (close) connection.keepAlive_ = false;
    framing_.PrepareStatus(status, connection.version_, connection.keepAlive_);
    WriteHeadOnly();
  }

  // The head of an engine's own answer, for a caller that writes it itself.
  const std::string& StatusHead(unsigned status, std::uint8_t version, bool keepAlive) {
    framing_.PrepareStatus(status, version, keepAlive);
    return framing_.Head();
  }

  // The answer may be the caller of this (its body telling its end), so it
  // is kept until the connection waits for its next request.
  void RetireAnswer() { retired_ = std::move(response_); }
  void DropRetiredAnswer() { retired_.reset(); }

  // Cancels a write that waits in `ring`.
  void CancelRingWrite(Ring& ring) { ring.Cancel(ringWrite_); }

 private:
  static constexpr std::size_t kJoinedWrite = 4096;  // the most bytes a write copies into one buffer
  // Body pieces: one on the socket and one waiting behind it at most.
  static constexpr int kPiecesInFlight = 2;

  // The stream an answer body writes into, and the handler told when the
  // whole body ended.
  class AnswerStream final : public ResponseStream, public BodyHandler {
   public:
    explicit AnswerStream(AnswerWriter& writer) : writer_(writer) {}
    // The answer's body holds the connection (bodyHold_) while it writes, so
    // the calls that stay on the connection's thread need no hold of their own.
    void Write(std::span<const Block> blocks, std::shared_ptr<WriteHandler> handler) override {
      Connection& connection = writer_.Self();
      const int before = writer_.piecesInFlight_.fetch_add(1);
      if (before >= kPiecesInFlight) {
        writer_.piecesInFlight_.fetch_sub(1);
        connection.PostToWorker(
            [handler] { handler->OnWritten(HTTP_ENGINE_ERROR(kErrorBusy, "Two writes are already in progress.")); });
        return;
      }
      // Inline only when no earlier piece may still be on its way to the
      // connection's thread, so that pieces start in the order written.
      if (before == 0 && connection.strand_.running_in_this_thread()) {
        return writer_.WritePiece(blocks, std::move(handler));
      }
      connection.PostToWorker(
          [self = connection.shared_from_this(), blocks = std::vector<Block>(blocks.begin(), blocks.end()),
           handler = std::move(handler)]() mutable { self->WritePiece(blocks, std::move(handler)); });
    }
    HTTP_Error Cancel() override {
      writer_.Self().PostToWorker([self = writer_.Self().shared_from_this()] {
        self->Break();
        self->CloseNow();
      });
      return nullptr;
    }
    void OnBodyWritten(bool success) override {
      Connection& connection = writer_.Self();
      if (connection.strand_.running_in_this_thread() && !writer_.inWriteBody_) {
        return writer_.OnBodyDone(!success);
      }
      connection.PostToWorker([self = connection.shared_from_this(), success] { self->OnBodyDone(!success); });
    }

   private:
    AnswerWriter& writer_;
  };

  struct QueuedPiece {
    std::vector<Block> blocks;
    std::shared_ptr<WriteHandler> handler;  // null when no piece waits
  };

  Connection& Self() { return static_cast<Connection&>(*this); }

  void WriteHeadOnly() {
    headPending_ = false;
    pieceBuffers_.assign(1, boost::asio::buffer(framing_.Head()));
    WriteLast();
  }

  // Writes the last bytes of an answer (pieceBuffers_), then finishes it.
  void WriteLast() {
    JoinSmall(pieceBuffers_);
    Self().SetDeadline(EngineTimeouts().io);
    if (SendAtOnce(pieceBuffers_)) return Self().Finish();
    AsyncWrite(pieceBuffers_, [self = Self().shared_from_this()](error_code ec, std::size_t) {
      if (ec) return self->CloseNow();
      self->Finish();
    });
  }

  // Copies a short list of buffers into one (joined_). The kernel sends one
  // buffer (a plain send) for less than a list (sendmsg), and the difference
  // outweighs copying a few KiB. Most answers of an API are a head and a
  // small body; over TLS they make one record instead of two.
  void JoinSmall(std::vector<boost::asio::const_buffer>& buffers) {
    if (buffers.size() < 2 || boost::asio::buffer_size(buffers) > kJoinedWrite) return;
    joined_.clear();
    for (const auto& buffer : buffers) joined_.append(static_cast<const char*>(buffer.data()), buffer.size());
    buffers.assign(1, boost::asio::buffer(joined_));
  }

  // Calls `operation` with `buffers` as Asio takes them best: a single
  // buffer as such (a plain send), a list as a span (sendmsg).
  template <class Operation>
  static decltype(auto) AsBuffers(const std::vector<boost::asio::const_buffer>& buffers, Operation&& operation) {
    if (buffers.size() == 1) return operation(buffers.front());
    return operation(std::span<const boost::asio::const_buffer>(buffers));
  }

  // Writes `buffers` whole, then calls `done`; they stay untouched until then.
  // The write's operation lives in the connection's own memory.
  template <class Done>
  void AsyncWrite(const std::vector<boost::asio::const_buffer>& buffers, Done&& done) {
    Connection& connection = Self();
    if constexpr (!kSecure) {
      if (connection.ring_) {
        return ringWrite_.Start(*connection.ring_, connection.Lowest().native_handle(), buffers,
                                std::forward<Done>(done));
      }
    }
    AsBuffers(buffers, [&](const auto& sequence) {
      boost::asio::async_write(
          connection.stream_, sequence,
          boost::asio::bind_allocator(HandlerAllocator<void>(writeMemory_), std::forward<Done>(done)));
    });
  }

  // For an answer after which the connection closes, on a plain socket:
  // sends what the socket takes at once and drops it from `buffers`; true
  // when nothing is left. The connection can then close right behind its
  // last byte, before the client reacts to the answer, as a server that
  // writes and closes in one go does; otherwise the client's
  // acknowledgement and end would meet the close and cost the server their
  // handling. Answers on kept-alive connections go through Asio's write,
  // which tries the same send first.
  bool SendAtOnce(std::vector<boost::asio::const_buffer>& buffers) {
    if constexpr (kSecure) {
      return false;
    } else {
      Connection& connection = Self();
      if (connection.keepAlive_) return false;
      error_code ec;
      std::size_t sent =
          AsBuffers(buffers, [&](const auto& sequence) { return connection.Lowest().send(sequence, 0, ec); });
      if (ec) return false;  // would block, or failed: the async write finds out which
      auto unsent = buffers.begin();
      while (unsent != buffers.end() && sent >= unsent->size()) sent -= (unsent++)->size();
      buffers.erase(buffers.begin(), unsent);
      if (buffers.empty()) return true;
      buffers.front() += sent;
      return false;
    }
  }

  // Ends one of the pieces in flight and tells its writer.
  void EndPiece(const std::shared_ptr<WriteHandler>& handler, HTTP_Error error) {
    piecesInFlight_.fetch_sub(1);
    handler->OnWritten(error);
  }

  // Fails the piece waiting behind the one on the socket, if any.
  void FailQueuedPiece() {
    if (!queued_.handler) return;
    auto handler = std::move(queued_.handler);
    queued_.blocks.clear();
    EndPiece(handler, HTTP_ENGINE_ERROR(kErrorWrite, "The connection is closed."));
  }

  // One piece of the body, framed: the head before the first piece, each
  // piece a chunk when the answer is chunked. While a piece is on the socket
  // the next one waits (kPiecesInFlight bounds them) and starts as soon as
  // the first is written, before its writer is told, so that the socket
  // does not drain while the body prepares its next piece.
  // The blocks are copied (their bytes shared) into the connection's own
  // lists, which keep their storage from piece to piece.
  void WritePiece(std::span<const Block> blocks, std::shared_ptr<WriteHandler> handler) {
    if (writing_) {
      queued_.blocks.assign(blocks.begin(), blocks.end());
      queued_.handler = std::move(handler);
      return;
    }
    Connection& connection = Self();
    // Told later: a piece that follows one just written fails after the
    // writer of that one has heard of its success.
    auto fail = [&](std::uint32_t number, const char* text) {
      connection.Break();
      connection.CloseNow();
      boost::asio::post(connection.strand_, [self = connection.shared_from_this(), handler, number, text] {
        self->EndPiece(handler, HTTP_ENGINE_ERROR(number, text));
      });
    };
    std::uint64_t total = 0;
    for (const Block& block : blocks) total += block.size;
    if (total == 0 && !headPending_ && !connection.Broken()) {
      return EndPiece(handler, nullptr);  // nothing to send, even once the answer closed the socket
    }
    if (connection.Broken() || !response_ || !connection.Lowest().is_open()) {
      return fail(kErrorWrite, "The connection is closed.");
    }
    if (!framing_.Fits(total)) return fail(kErrorLength, "The body is longer than its Content-Length.");
    std::vector<boost::asio::const_buffer>& buffers = pieceBuffers_;
    buffers.clear();
    if (headPending_) buffers.emplace_back(boost::asio::buffer(framing_.Head()));
    headPending_ = false;
    const bool chunk = framing_.Kind() == Framing::Chunked && total > 0;
    if (chunk) buffers.emplace_back(boost::asio::buffer(framing_.ChunkPrefix(total)));
    for (const Block& block : blocks) {
      if (block.size > 0) buffers.emplace_back(block.data.get(), static_cast<std::size_t>(block.size));
    }
    if (chunk) buffers.emplace_back(boost::asio::buffer(ResponseFraming::kChunkSuffix));
    JoinSmall(buffers);
    connection.SetDeadline(EngineTimeouts().io);
    if (SendAtOnce(buffers)) {
      framing_.Count(total);
      connection.ClearDeadline();
      // A body of announced length that is now whole ends the connection.
      if (framing_.Kind() == Framing::Length && framing_.Complete()) connection.CloseAfterAnswer();
      // The writer hears later, as from an asynchronous write.
      boost::asio::post(connection.strand_, [self = connection.shared_from_this(), handler = std::move(handler)] {
        self->EndPiece(handler, nullptr);
      });
      return;
    }
    // Their bytes stay alive until written.
    if (blocks.data() != onSocket_.data()) onSocket_.assign(blocks.begin(), blocks.end());
    writing_ = true;
    AsyncWrite(buffers, [self = connection.shared_from_this(), handler = std::move(handler), total](
                            error_code ec, std::size_t) { self->OnPieceWritten(ec, handler, total); });
  }

  void OnPieceWritten(error_code ec, const std::shared_ptr<WriteHandler>& handler, std::uint64_t total) {
    Connection& connection = Self();
    writing_ = false;
    onSocket_.clear();
    if (ec) {
      connection.Break();
      connection.CloseNow();
      EndPiece(handler, HTTP_ENGINE_ERROR(kErrorWrite, ec.message()));
      return FailQueuedPiece();
    }
    framing_.Count(total);
    if (queued_.handler) {
      // The waiting piece's blocks move to the socket's list, and the
      // queue keeps the emptied list for the piece after.
      onSocket_.swap(queued_.blocks);
      WritePiece(onSocket_, std::move(queued_.handler));
      if (!writing_) onSocket_.clear();  // it ended without waiting for the socket
    } else {
      connection.ClearDeadline();  // the body may take its time for the next piece
    }
    EndPiece(handler, nullptr);
  }

  void OnBodyDone(bool failed) {
    Connection& connection = Self();
    auto hold = std::move(bodyHold_);
    bodyJob_.reset();
    if (failed || connection.Broken() || !framing_.Complete()) {
      connection.Break();
      // A body that fails before its first piece still sends the head: the
      // client learns the answer and then sees its body cut short.
      if (headPending_ && connection.Lowest().is_open()) {
        headPending_ = false;
        connection.SetDeadline(EngineTimeouts().io);
        boost::asio::async_write(connection.stream_, boost::asio::buffer(framing_.Head()),
                                 [self = connection.shared_from_this()](error_code, std::size_t) { self->CloseNow(); });
        return connection.Release();
      }
      connection.CloseNow();
      return connection.Release();
    }
    pieceBuffers_.clear();
    if (headPending_) pieceBuffers_.emplace_back(boost::asio::buffer(framing_.Head()));
    headPending_ = false;
    if (framing_.Kind() == Framing::Chunked) {
      pieceBuffers_.emplace_back(boost::asio::buffer(ResponseFraming::kLastChunk));
    }
    if (pieceBuffers_.empty()) return connection.Finish();
    WriteLast();
  }

  std::unique_ptr<Response> response_;
  std::unique_ptr<Response> retired_;
  HeaderList answerHeaders_;  // the answer's headers, as it gave them
  ResponseFraming framing_;
  bool inWriteBody_ = false;                             // within the answer's WriteBody call
  bool headPending_ = false;                             // the head is not on its way yet
  std::atomic<int> piecesInFlight_{0};                   // accepted by Write and not yet told
  bool writing_ = false;                                 // a piece is on the socket
  std::vector<Block> onSocket_;                          // the blocks of the piece on the socket
  std::vector<boost::asio::const_buffer> pieceBuffers_;  // its buffers, framing included
  std::string joined_;                                   // their bytes, when JoinSmall copied them
  HandlerMemory writeMemory_;                            // for the operation of the write in flight
  RingSend ringWrite_;                                   // the write in flight, through the ring
  QueuedPiece queued_;
  AnswerStream answerStream_{*this};
  std::shared_ptr<Job> bodyJob_;
  std::shared_ptr<Connection> bodyHold_;
};

}  // namespace HttpEngine
