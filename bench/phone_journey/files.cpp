/*
 * Loads whole files through a stream, serves pieces by positioned reads on one descriptor held for
 * the object's lifetime, and builds folder paths one level at a time.
 */
#include "bench/phone_journey/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <utility>

namespace PhoneJourney {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void MakeFolders(const std::string& path) {
  // The search starts at 1 because a leading slash would give an empty prefix: "/a/b" makes "/a",
  // then, with no slash left, "/a/b".
  for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string prefix = path.substr(0, slash);
    if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST)
      throw std::runtime_error("cannot create " + prefix + ": " + std::strerror(errno));
    if (slash == std::string::npos) return;
  }
}

// path_ is declared before fd_, so it is initialized first and open sees the moved string.
InputFile::InputFile(std::string path) : path_(std::move(path)), fd_(::open(path_.c_str(), O_RDONLY | O_CLOEXEC)) {
  if (fd_ < 0) throw std::runtime_error("cannot open " + path_ + ": " + std::strerror(errno));
}

InputFile::~InputFile() { ::close(fd_); }

std::string InputFile::Read(std::uint64_t offset, std::size_t size) const {
  std::string bytes(size, '\0');
  for (std::size_t done = 0; done < size;) {
    const ssize_t n = ::pread(fd_, bytes.data() + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    // 0 means the file ended before `size` bytes; errno tells the reason only when n is negative.
    if (n <= 0)
      throw std::runtime_error("short read of " + path_ + (n < 0 ? std::string(": ") + std::strerror(errno) : ""));
    done += static_cast<std::size_t>(n);
  }
  return bytes;
}

}  // namespace PhoneJourney
