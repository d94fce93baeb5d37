// Whole-file reads, reads of pieces and folder creation for the phone's files.
// Each throws std::runtime_error naming the path on failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace PhoneJourney {

[[nodiscard]] std::string ReadFile(const std::string& path);
// Creates `path` and its missing parents.
void MakeFolders(const std::string& path);

// A file open for reading, closed by the destructor. Read may be called from
// any thread, several at a time (it does not move a file position).
class InputFile {
 public:
  explicit InputFile(std::string path);
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  // The `size` bytes at `offset`; fewer in the file throw.
  [[nodiscard]] std::string Read(std::uint64_t offset, std::size_t size) const;

 private:
  std::string path_;
  int fd_;
};

}  // namespace PhoneJourney
