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

struct FileWriter::State {
  State(std::size_t bufferBytes, std::size_t queuedBytes)
      : bufferBytes(std::max<std::size_t>(1, bufferBytes)), queuedLimit(std::max(queuedBytes, this->bufferBytes)) {
    pending.reserve(this->bufferBytes);
    thread = std::thread([this] { Run(); });
  }

  ~State() {
    {
      std::lock_guard<std::mutex> guard(mutex);
      ending = true;
    }
    changed.notify_all();
    thread.join();
    if (fd >= 0) ::close(fd);
  }

  enum class Kind { kOpen, kWrite, kClose, kWhole };
  struct Command {
    Kind kind;
    std::string text = {};   // kOpen, kWhole: the path; kWrite: the bytes
    std::string bytes = {};  // kWhole: the file's bytes
  };

  // The caller's side.

  // A buffer counts with all the memory it holds.
  void Push(Command command) {
    const std::size_t size = Counted(command);
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return queued + size <= queuedLimit || queue.empty(); });
    ThrowFailure();
    queued += size;
    queue.push_back(std::move(command));
    changed.notify_all();
  }

  static std::size_t Counted(const Command& command) {
    if (command.kind == Kind::kWrite) return command.text.capacity();
    return command.kind == Kind::kWhole ? command.bytes.capacity() : 0;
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

  void ThrowFailure() {
    if (!failure.empty()) throw std::runtime_error(failure);
  }

  // The thread's side.

  void Run() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      changed.wait(lock, [this] { return !queue.empty() || ending; });
      if (queue.empty()) return;
      Command command = std::move(queue.front());
      queue.pop_front();
      busy = true;
      const bool failed = !failure.empty();
      lock.unlock();
      std::string error = failed ? std::string() : Perform(command);
      lock.lock();
      busy = false;
      queued -= Counted(command);
      if (command.kind == Kind::kWrite) spare.push_back(std::move(command.text));
      if (!error.empty() && failure.empty()) failure = std::move(error);
      changed.notify_all();
    }
  }

  // Gives what went wrong, or nothing.
  std::string Perform(const Command& command) {
    switch (command.kind) {
      case Kind::kOpen: return OpenFile(command.text);
      case Kind::kWrite: return WriteOut(command.text);
      case Kind::kClose: return CloseFile();
      case Kind::kWhole: {
        std::string error = OpenFile(command.text);
        if (error.empty()) error = WriteOut(command.bytes);
        const std::string closing = fd >= 0 ? CloseFile() : std::string();
        return error.empty() ? closing : error;
      }
    }
    return std::string();
  }

  std::string OpenFile(const std::string& name) {
    path = name;
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    return fd < 0 ? "cannot create " + path + ": " + std::strerror(errno) : std::string();
  }

  std::string WriteOut(const std::string& bytes) {
    for (std::size_t done = 0; done < bytes.size();) {
      const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n <= 0) return "cannot write " + path + ": " + std::strerror(n < 0 ? errno : ENOSPC);
      done += static_cast<std::size_t>(n);
    }
    return std::string();
  }

  std::string CloseFile() {
    const int closed = ::close(std::exchange(fd, -1));
    return closed != 0 ? "cannot write " + path + ": " + std::strerror(errno) : std::string();
  }

  const std::size_t bufferBytes;
  const std::size_t queuedLimit;
  bool open = false;     // the caller's: a file is open
  std::string pending;   // the caller's: bytes gathered for the open file
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Command> queue;      // under `mutex`
  std::size_t queued = 0;         // under `mutex`: bytes in `queue`
  std::vector<std::string> spare; // under `mutex`: written buffers, to be used again
  std::string failure;            // under `mutex`: the first failure
  bool busy = false;              // under `mutex`: the thread performs a command
  bool ending = false;            // under `mutex`
  int fd = -1;                    // the thread's
  std::string path;               // the thread's: the open file's
  std::thread thread;
};

FileWriter::FileWriter(std::size_t bufferBytes, std::size_t queuedBytes)
    : state_(std::make_unique<State>(bufferBytes, queuedBytes)) {}

FileWriter::~FileWriter() = default;

void FileWriter::Open(const std::string& path) {
  if (state_->open) Close();
  state_->Push({State::Kind::kOpen, path});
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
  state_->Push({State::Kind::kClose});
}

void FileWriter::WriteWhole(std::string path, std::string bytes) {
  Close();
  state_->Push({State::Kind::kWhole, std::move(path), std::move(bytes)});
}

void FileWriter::Finish() {
  Close();
  std::unique_lock<std::mutex> lock(state_->mutex);
  state_->changed.wait(lock, [this] { return state_->queue.empty() && !state_->busy; });
  state_->ThrowFailure();
}

}  // namespace PhoneJourney
