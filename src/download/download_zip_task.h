// The answer of a download session's content request: a task on the
// archive's queue that puts a 200 answer with ZIP headers whose body is never
// held in memory. When the engine starts sending the body, a pump begins: a
// chain of steps on the same queue, one at a time, each reading one piece of
// at most kZipPieceSize bytes from the ZIP stream and writing it from the
// buffer it was read into (no copy). The next piece is read while the engine
// sends the ones before it: at most two pieces are handed to the engine and
// not yet written, and one more is being read; pieces go out in the order
// read, and the stream is never read by two threads at once.
//
// The body ends normally when a read yields an empty buffer. A read that
// fails or yields no buffer at all (the stream was aborted), or a piece that
// cannot be scheduled, ends it abnormally (the engine closes the connection
// without the final chunk, so the client sees a broken download, not a
// complete one) after a trace. Each of these removes the download session. A
// failed write (the client went away) stops the pump: nothing more is read
// or written; the session then expires by itself. A step that the queue
// drops unrun (its termination, as at a logout, lets go of what it holds)
// ends the body abnormally too, and leaves the session to expire. Either way
// the engine is told once, after every piece handed to it has been told.
//
// The answer task itself always answers its request: dropped unrun by the
// queue, it tells the handler that it was canceled (the session is left to
// expire), unless the caller abandoned it because it could not be queued.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "concurrency/task.h"
#include "http/request.h"

namespace Http {
class InTaskScheduler;
}

namespace ArchiveServer {

class InputStream;
class Tracer;

// One chunk of the archive engine.
inline constexpr std::uint64_t kZipPieceSize = 0x100000;

// The "Content-Disposition" value offering `fileName` + ".zip" as an
// attachment. A name that is a plain token stays as it is
// ("Attachment; filename=archive.zip"); any other name is given quoted, with
// each non-ASCII character as "_", plus its exact UTF-8 form in "filename*". Control
// characters (CR and LF included) and DEL never appear; a name that has
// nothing else becomes "archive".
std::string MakeContentDisposition(const std::string& fileName);

// "Accept-Ranges: bytes", "Content-Disposition" as above and
// "Content-Type: application/zip".
void MakeDownloadZipHeaders(const std::string& fileName, Http::Headers& headers);

class DownloadZipTask final : public AppBackup::Concurrency::Task {
 public:
  // `response` and `handler` belong to the request and stay valid until
  // `handler` has been told; `remove` takes the download session out of its
  // manager.
  DownloadZipTask(std::shared_ptr<InputStream> stream, std::string fileName,
                  std::shared_ptr<Http::InTaskScheduler> scheduler, std::shared_ptr<Tracer> tracer,
                  std::unique_ptr<Http::Response>& response, Http::Async::ActionHandler& handler,
                  std::function<void()> remove);
  // Unrun and not abandoned: tells the handler that the request was canceled.
  ~DownloadZipTask() override;

  // The queue refused the task: its caller answers the request.
  void Abandon() { answered_ = true; }

 protected:
  // Puts the answer into the response slot and completes the request.
  bool DoExecute() override;

 private:
  std::shared_ptr<InputStream> stream_;
  std::string fileName_;
  std::shared_ptr<Http::InTaskScheduler> scheduler_;
  std::shared_ptr<Tracer> tracer_;
  std::unique_ptr<Http::Response>& response_;
  Http::Async::ActionHandler& handler_;
  std::function<void()> remove_;
  bool answered_ = false;  // run, or abandoned
};

}  // namespace ArchiveServer
