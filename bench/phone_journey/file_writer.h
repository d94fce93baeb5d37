// Writes the phone's restored files on threads of their own, so that the next
// request goes out while the bytes of the last one reach the files, as an
// app's storage layer does; restic's restore likewise writes while it fetches,
// several files at once.
//
// Each file (the bytes given to Write between its Open and Close, or one
// WriteWhole) goes to one of `threads` threads, which writes that file's bytes
// in order: the thread with the fewest bytes queued or being written, among
// equals the first after the one picked last. Different files may be written
// at the same time and finish in any order (on ext4 the writes to one file
// serialize on its inode lock; writes to different files run side by side),
// so a path is to be given once until Finish. Writes are gathered into buffers
// of `bufferBytes`; at most `queuedBytes` wait for all threads together (a
// caller beyond it waits). A failure (a file that cannot be created or
// written) on any thread is thrown by the next call that hands over work, and
// by Finish, as std::runtime_error naming the path.
// Not thread-safe: one caller.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace PhoneJourney {

class FileWriter {
 public:
  explicit FileWriter(std::size_t bufferBytes = std::size_t{1} << 20, std::size_t queuedBytes = std::size_t{64} << 20,
                      std::size_t threads = 4);
  // Writes what was handed over and waits for the threads; a failure that
  // Finish did not throw is lost.
  ~FileWriter();
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  // Creates (or empties) the file at `path` and makes it the one written;
  // closes the file before, if one is open. Its folder must exist.
  void Open(const std::string& path);
  void Write(const void* bytes, std::size_t size);
  void Close();
  // Creates (or empties) the file at `path` and writes `bytes` into it, as
  // Open, Write and Close do, in one step of a thread (a small file costs
  // the caller no buffer of its own and one hand-off).
  void WriteWhole(std::string path, std::string bytes);
  // Closes the open file, if any, and waits until every thread has written
  // every byte.
  void Finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace PhoneJourney
