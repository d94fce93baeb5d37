#include "bench/phone_journey/unzip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <set>
#include <stdexcept>
#include <vector>

namespace PhoneJourney {

namespace {

constexpr std::uint32_t kEndSignature = 0x06054B50;
constexpr std::uint32_t kZip64EndSignature = 0x06064B50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064B50;
constexpr std::uint32_t kCentralSignature = 0x02014B50;
constexpr std::uint32_t kLocalSignature = 0x04034B50;
constexpr std::uint32_t kMax32 = 0xFFFFFFFF;
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kLocatorSize = 20;

[[noreturn]] void Corrupt(const std::string& what) { throw std::runtime_error("malformed ZIP file: " + what); }

std::uint64_t Le(const std::uint8_t* p, int bytes) {
  std::uint64_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = value << 8 | p[i];
  return value;
}

// The bytes of `size` at `offset` of an open file.
class File {
 public:
  explicit File(int fd) : fd_(fd) {}
  ~File() { ::close(fd_); }
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  [[nodiscard]] std::uint64_t Size() const {
    struct stat info {};
    if (::fstat(fd_, &info) != 0) throw std::runtime_error("cannot stat the ZIP file");
    return static_cast<std::uint64_t>(info.st_size);
  }

  void Read(std::uint64_t offset, std::size_t size, std::uint8_t* into) const {
    for (std::size_t done = 0; done < size;) {
      const ssize_t n = ::pread(fd_, into + done, size - done, static_cast<off_t>(offset + done));
      if (n <= 0) Corrupt("a record reaches past the end of the file");
      done += static_cast<std::size_t>(n);
    }
  }

  [[nodiscard]] std::vector<std::uint8_t> Read(std::uint64_t offset, std::size_t size) const {
    std::vector<std::uint8_t> bytes(size);
    Read(offset, size, bytes.data());
    return bytes;
  }

  [[nodiscard]] int Descriptor() const { return fd_; }

 private:
  int fd_;
};

struct Directory {
  std::uint64_t entries;
  std::uint64_t size;
  std::uint64_t offset;
};

Directory FindDirectory(const File& zip) {
  const std::uint64_t fileSize = zip.Size();
  const std::size_t tail = static_cast<std::size_t>(std::min<std::uint64_t>(fileSize, kEndSize + 0xFFFF));
  const std::vector<std::uint8_t> bytes = zip.Read(fileSize - tail, tail);
  for (std::size_t at = tail < kEndSize ? 0 : tail - kEndSize + 1; at-- > 0;) {
    const std::uint8_t* end = bytes.data() + at;
    if (Le(end, 4) != kEndSignature) continue;
    Directory directory{Le(end + 10, 2), Le(end + 12, 4), Le(end + 16, 4)};
    const std::uint64_t endOffset = fileSize - tail + at;
    if (endOffset >= kLocatorSize) {
      const std::vector<std::uint8_t> locator = zip.Read(endOffset - kLocatorSize, kLocatorSize);
      if (Le(locator.data(), 4) == kZip64LocatorSignature) {
        const std::vector<std::uint8_t> end64 = zip.Read(Le(locator.data() + 8, 8), 56);
        if (Le(end64.data(), 4) != kZip64EndSignature) Corrupt("no ZIP64 end record where the locator points");
        directory = {Le(end64.data() + 32, 8), Le(end64.data() + 40, 8), Le(end64.data() + 48, 8)};
      }
    }
    return directory;
  }
  Corrupt("no end record");
}

// An entry of the central directory, its ZIP64 fields applied.
struct Entry {
  std::string name;
  std::uint16_t method;
  std::uint32_t crc;
  std::uint64_t storedSize;
  std::uint64_t size;
  std::uint64_t localOffset;
};

// Reads the central header at `p` (bounded by `end`); gives its length.
std::size_t ReadEntry(const std::uint8_t* p, const std::uint8_t* end, Entry* entry) {
  if (end - p < 46 || Le(p, 4) != kCentralSignature) Corrupt("bad central header");
  const std::size_t nameSize = Le(p + 28, 2), extraSize = Le(p + 30, 2), commentSize = Le(p + 32, 2);
  const std::size_t length = 46 + nameSize + extraSize + commentSize;
  if (static_cast<std::size_t>(end - p) < length) Corrupt("central header past the directory");
  *entry = {std::string(reinterpret_cast<const char*>(p + 46), nameSize),
            static_cast<std::uint16_t>(Le(p + 10, 2)),
            static_cast<std::uint32_t>(Le(p + 16, 4)),
            Le(p + 20, 4),
            Le(p + 24, 4),
            Le(p + 42, 4)};
  // The ZIP64 extra field holds, in this order, each field whose classic one is all ones.
  for (const std::uint8_t* extra = p + 46 + nameSize; extra + 4 <= p + 46 + nameSize + extraSize;) {
    const std::size_t size = Le(extra + 2, 2);
    if (Le(extra, 2) == 1) {
      const std::uint8_t* field = extra + 4;
      for (std::uint64_t* value : {&entry->size, &entry->storedSize, &entry->localOffset}) {
        if (*value != kMax32) continue;
        if (field + 8 > extra + 4 + size) Corrupt("short ZIP64 extra field");
        *value = Le(field, 8);
        field += 8;
      }
    }
    extra += 4 + size;
  }
  return length;
}

void CheckName(const std::string& name) {
  if (name.empty() || name.front() == '/' || name.back() == '/' || name.find('\0') != std::string::npos)
    Corrupt("entry name \"" + name + "\"");
  for (std::size_t begin = 0; begin <= name.size();) {
    std::size_t end = name.find('/', begin);
    if (end == std::string::npos) end = name.size();
    if (name.compare(begin, end - begin, "..") == 0 && end - begin == 2) Corrupt("entry name \"" + name + "\"");
    begin = end + 1;
  }
}

// Copies the entry's stored bytes into a new file at `path`; checks its CRC-32.
void CopyEntry(const File& zip, const Entry& entry, const std::string& path) {
  if (entry.method != 0 || entry.storedSize != entry.size)
    throw std::runtime_error("ZIP entry " + entry.name + " is not stored (method " + std::to_string(entry.method) +
                             ")");
  const std::vector<std::uint8_t> local = zip.Read(entry.localOffset, 30);
  if (Le(local.data(), 4) != kLocalSignature) Corrupt("no local header for " + entry.name);
  std::uint64_t offset = entry.localOffset + 30 + Le(local.data() + 26, 2) + Le(local.data() + 28, 2);
  const int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) throw std::runtime_error("cannot create " + path);
  File output(out);
  std::vector<std::uint8_t> piece(1 << 20);
  uLong crc = crc32(0L, Z_NULL, 0);
  for (std::uint64_t left = entry.size; left > 0;) {
    const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size()));
    zip.Read(offset, size, piece.data());
    crc = crc32(crc, piece.data(), static_cast<uInt>(size));
    for (std::size_t done = 0; done < size;) {
      const ssize_t n = ::write(output.Descriptor(), piece.data() + done, size - done);
      if (n <= 0) throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
      done += static_cast<std::size_t>(n);
    }
    offset += size;
    left -= size;
  }
  if (crc != entry.crc) throw std::runtime_error("ZIP entry " + entry.name + ": CRC-32 mismatch");
}

}  // namespace

void MakeFolders(const std::string& path) {
  for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string prefix = path.substr(0, slash);
    if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST)
      throw std::runtime_error("cannot create " + prefix + ": " + std::strerror(errno));
    if (slash == std::string::npos) return;
  }
}

void Unzip(const std::string& zipPath, const std::string& folder) {
  const int fd = ::open(zipPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + zipPath);
  const File zip(fd);
  const Directory directory = FindDirectory(zip);
  const std::vector<std::uint8_t> headers = zip.Read(directory.offset, directory.size);
  const std::uint8_t* p = headers.data();
  std::set<std::string> seen;
  std::set<std::string> made;
  for (std::uint64_t i = 0; i < directory.entries; ++i) {
    Entry entry;
    p += ReadEntry(p, headers.data() + headers.size(), &entry);
    CheckName(entry.name);
    std::string name = "unzipped/" + entry.name;
    while (!seen.insert(name).second) name += "~";
    const std::string path = folder + "/" + name;
    const std::string parent = path.substr(0, path.rfind('/'));
    if (made.insert(parent).second) MakeFolders(parent);
    CopyEntry(zip, entry, path);
  }
}

}  // namespace PhoneJourney
