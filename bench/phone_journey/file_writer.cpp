#include "bench/phone_journey/file_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace PhoneJourney {
namespace {

enum class Kind { kOpen, kWrite, kClose, kWhole };
struct Command {
  Kind kind;
  std::string text = {};   // kOpen, kWhole: the path; kWrite: the bytes
  std::string bytes = {};  // kWhole: the file's bytes
};

// A buffer counts with all the memory it holds.
std::size_t Counted(const Command& command) {
  if (command.kind == Kind::kWrite) return command.text.capacity();
  return command.kind == Kind::kWhole ? command.bytes.capacity() : 0;
}

// The file a writing thread has open; closed by the destructor if still open.
class OutputFile {
 public:
  OutputFile() = default;
  ~OutputFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Gives what went wrong, or nothing.
  std::string Perform(const Command& command) {
    switch (command.kind) {
      case Kind::kOpen: return Open(command.text);
      case Kind::kWrite: return Write(command.text);
      case Kind::kClose: return Close();
      case Kind::kWhole: {
        std::string error = Open(command.text);
        if (error.empty()) error = Write(command.bytes);
        const std::string closing = fd_ >= 0 ? Close() : std::string();
        return error.empty() ? closing : error;
      }
    }
    return std::string();
  }

 private:
  std::string Open(const std::string& path) {
    path_ = path;
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    return fd_ < 0 ? "cannot create " + path_ + ": " + std::strerror(errno) : std::string();
  }

  std::string Write(const std::string& bytes) {
    for (std::size_t done = 0; done < bytes.size();) {
      const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (n <= 0) return "cannot write " + path_ + ": " + std::strerror(n < 0 ? errno : ENOSPC);
      done += static_cast<std::size_t>(n);
    }
    return std::string();
  }

  std::string Close() {
    const int closed = ::close(std::exchange(fd_, -1));
    return closed != 0 ? "cannot write " + path_ + ": " + std::strerror(errno) : std::string();
  }

  int fd_ = -1;
  std::string path_;
};

}  // namespace

struct FileWriter::State {
  State(std::size_t bufferBytes, std::size_t queuedBytes, std::size_t threads)
      : bufferBytes(std::max<std::size_t>(1, bufferBytes)), queuedLimit(std::max(queuedBytes, this->bufferBytes)) {
    pending.reserve(this->bufferBytes);
    for (std::size_t i = 0; i < std::max<std::size_t>(1, threads); ++i) lanes.push_back(std::make_unique<Lane>());
    current = lanes.size() - 1;
    for (const std::unique_ptr<Lane>& lane : lanes) lane->thread = std::thread([this, &own = *lane] { Run(own); });
  }

  ~State() {
    {
      std::lock_guard<std::mutex> guard(mutex);
      ending = true;
    }
    for (const std::unique_ptr<Lane>& lane : lanes) lane->work.notify_all();
    for (const std::unique_ptr<Lane>& lane : lanes) lane->thread.join();
  }

  // One writing thread and the commands waiting for it.
  struct Lane {
    std::deque<Command> queue;     // under `mutex`
    std::size_t bytes = 0;         // under `mutex`: counted bytes queued or being written
    bool busy = false;             // under `mutex`: the thread performs a command
    std::condition_variable work;  // `queue` or `ending` changed
    OutputFile file;               // the thread's
    std::thread thread;
  };

  // The caller's side.

  // Hands `command` to the lane of the open file; a new file (kOpen, kWhole)
  // picks its lane first.
  void Push(Command command) {
    const std::size_t size = Counted(command);
    std::unique_lock<std::mutex> lock(mutex);
    room.wait(lock, [&] { return queued + size <= queuedLimit || queued == 0; });
    ThrowFailure();
    if (command.kind == Kind::kOpen || command.kind == Kind::kWhole) current = PickLane();
    Lane& lane = *lanes[current];
    queued += size;
    lane.bytes += size;
    lane.queue.push_back(std::move(command));
    lane.work.notify_one();
  }

  // The lane with the fewest bytes queued or being written; among equals,
  // the first after the one picked last. Under `mutex`.
  [[nodiscard]] std::size_t PickLane() const {
    std::size_t best = (current + 1) % lanes.size();
    for (std::size_t step = 2; step <= lanes.size(); ++step) {
      const std::size_t at = (current + step) % lanes.size();
      if (lanes[at]->bytes < lanes[best]->bytes) best = at;
    }
    return best;
  }

  // Queues the gathered bytes, if any, and starts a new buffer.
  void FlushPending() {
    if (pending.empty()) return;
    std::string fresh;
    {
      std::lock_guard<std::mutex> guard(mutex);
      if (!spare.empty()) {
        fresh = std::move(spare.back());
        spare.pop_back();
      }
    }
    fresh.clear();
    fresh.reserve(bufferBytes);
    Push({Kind::kWrite, std::exchange(pending, std::move(fresh))});
  }

  // Under `mutex`.
  void ThrowFailure() const {
    if (!failure.empty()) throw std::runtime_error(failure);
  }

  // Under `mutex`: no lane has a command waiting or under way.
  [[nodiscard]] bool Idle() const {
    return std::all_of(lanes.begin(), lanes.end(),
                       [](const std::unique_ptr<Lane>& lane) { return lane->queue.empty() && !lane->busy; });
  }

  // A lane's thread. After a failure on any lane, commands are dropped.
  void Run(Lane& lane) {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      lane.work.wait(lock, [&] { return !lane.queue.empty() || ending; });
      if (lane.queue.empty()) return;
      Command command = std::move(lane.queue.front());
      lane.queue.pop_front();
      lane.busy = true;
      const bool failed = !failure.empty();
      lock.unlock();
      std::string error = failed ? std::string() : lane.file.Perform(command);
      lock.lock();
      lane.busy = false;
      const std::size_t size = Counted(command);
      queued -= size;
      lane.bytes -= size;
      if (command.kind == Kind::kWrite) spare.push_back(std::move(command.text));
      if (!error.empty() && failure.empty()) failure = std::move(error);
      room.notify_all();
    }
  }

  const std::size_t bufferBytes;
  const std::size_t queuedLimit;
  bool open = false;    // the caller's: a file is open
  std::string pending;  // the caller's: bytes gathered for the open file
  std::size_t current;  // the caller's: the lane of the open file, or the one picked last
  std::mutex mutex;
  std::condition_variable room;    // a command was performed: bytes freed, maybe idle
  std::size_t queued = 0;          // under `mutex`: counted bytes of all lanes
  std::vector<std::string> spare;  // under `mutex`: written buffers, to be used again
  std::string failure;             // under `mutex`: the first failure
  bool ending = false;             // under `mutex`
  std::vector<std::unique_ptr<Lane>> lanes;
};

FileWriter::FileWriter(std::size_t bufferBytes, std::size_t queuedBytes, std::size_t threads)
    : state_(std::make_unique<State>(bufferBytes, queuedBytes, threads)) {}

FileWriter::~FileWriter() = default;

void FileWriter::Open(const std::string& path) {
  if (state_->open) Close();
  state_->Push({Kind::kOpen, path});
  state_->open = true;
}

void FileWriter::Write(const void* bytes, std::size_t size) {
  if (!state_->open) throw std::logic_error("FileWriter::Write with no open file");
  const char* from = static_cast<const char*>(bytes);
  while (size > 0) {
    const std::size_t room = state_->bufferBytes - state_->pending.size();
    const std::size_t count = std::min(room, size);
    state_->pending.append(from, count);
    from += count;
    size -= count;
    if (state_->pending.size() == state_->bufferBytes) state_->FlushPending();
  }
}

void FileWriter::Close() {
  if (!state_->open) return;
  state_->FlushPending();
  state_->open = false;
  state_->Push({Kind::kClose});
}

void FileWriter::WriteWhole(std::string path, std::string bytes) {
  Close();
  state_->Push({Kind::kWhole, std::move(path), std::move(bytes)});
}

void FileWriter::Finish() {
  Close();
  std::unique_lock<std::mutex> lock(state_->mutex);
  state_->room.wait(lock, [this] { return state_->Idle(); });
  state_->ThrowFailure();
}

}  // namespace PhoneJourney
