#include "bench/phone_journey/unzip.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <stdexcept>
#include <vector>

#include "bench/phone_journey/file_writer.h"
#include "bench/phone_journey/files.h"
#include "file/crc32.h"

namespace PhoneJourney {

namespace {

constexpr std::uint32_t kLocalSignature = 0x04034B50;
constexpr std::uint32_t kDescriptorSignature = 0x08074B50;
constexpr std::uint32_t kCentralSignature = 0x02014B50;
constexpr std::uint32_t kZip64EndSignature = 0x06064B50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064B50;
constexpr std::uint32_t kEndSignature = 0x06054B50;
constexpr std::uint16_t kDescriptorFlag = 0x0008;
constexpr std::uint64_t kMax32 = 0xFFFFFFFF;
constexpr std::uint64_t kMax16 = 0xFFFF;
constexpr std::size_t kLocalHeaderSize = 30;
constexpr std::size_t kCentralHeaderSize = 46;
constexpr std::size_t kNarrowDescriptorSize = 16;
constexpr std::size_t kWideDescriptorSize = 24;
constexpr std::size_t kZip64EndSize = 56;
constexpr std::size_t kLocatorSize = 20;
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kReadSize = 1 << 20;
// The largest record read whole: a central header with a name, an extra field
// and a comment of 64 KiB each.
constexpr std::size_t kLargestRecord = kCentralHeaderSize + 3 * 0xFFFF;

[[noreturn]] void Corrupt(const std::string& what) { throw std::runtime_error("malformed ZIP stream: " + what); }

std::uint64_t Le(const std::uint8_t* p, int bytes) {
  std::uint64_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = value << 8 | p[i];
  return value;
}

// The stream's bytes, read in large pieces into one buffer. The bytes not yet
// consumed move to the buffer's front when it is refilled; they are few (a
// record's start or a descriptor candidate), since data is consumed as found.
class Input {
 public:
  explicit Input(const StreamReader& read) : read_(read), buffer_(kReadSize + kLargestRecord) {}

  // Makes at least `count` bytes available, fewer only at the stream's end;
  // gives how many are.
  std::size_t Want(std::size_t count) {
    if (Available() >= count || ended_) return Available();
    std::memmove(buffer_.data(), buffer_.data() + begin_, Available());
    end_ -= begin_;
    begin_ = 0;
    while (end_ < count) {
      const std::size_t size = read_(buffer_.data() + end_, buffer_.size() - end_);
      if (size == 0) {
        ended_ = true;
        break;
      }
      end_ += size;
    }
    return Available();
  }

  // The next `count` bytes, valid until the next Want; throws if the stream ends first.
  const std::uint8_t* Take(std::size_t count, const std::string& what) {
    if (Want(count) < count) Corrupt("the stream ends inside " + what);
    const std::uint8_t* bytes = Data();
    Consume(count);
    return bytes;
  }

  [[nodiscard]] std::uint32_t PeekSignature() {
    if (Want(4) < 4) Corrupt("the stream ends where a record should start");
    return static_cast<std::uint32_t>(Le(Data(), 4));
  }

  [[nodiscard]] const std::uint8_t* Data() const { return buffer_.data() + begin_; }
  [[nodiscard]] std::size_t Available() const { return end_ - begin_; }
  void Consume(std::size_t count) {
    begin_ += count;
    offset_ += count;
  }
  // The stream offset of Data().
  [[nodiscard]] std::uint64_t Offset() const { return offset_; }
  [[nodiscard]] bool AtEnd() { return Want(1) == 0; }

 private:
  const StreamReader& read_;
  std::vector<std::uint8_t> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::uint64_t offset_ = 0;
  bool ended_ = false;
};

// What the central directory must repeat of an unpacked entry.
struct Entry {
  std::string name;
  std::uint64_t localOffset = 0;
  std::uint32_t crc = 0;
  std::uint64_t size = 0;
};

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

// Reads a local header; gives the entry with its name and offset.
Entry ReadLocalHeader(Input& input) {
  Entry entry;
  entry.localOffset = input.Offset();
  const std::uint8_t* header = input.Take(kLocalHeaderSize, "a local header");
  const std::uint64_t flags = Le(header + 6, 2), method = Le(header + 8, 2);
  const std::size_t nameSize = Le(header + 26, 2), extraSize = Le(header + 28, 2);
  const std::uint8_t* name = input.Take(nameSize + extraSize, "a local header");
  entry.name.assign(reinterpret_cast<const char*>(name), nameSize);
  if (method != 0 || (flags & kDescriptorFlag) == 0)
    throw std::runtime_error("ZIP entry " + entry.name + " is not stored with a data descriptor (method " +
                             std::to_string(method) + ", flags " + std::to_string(flags) + ")");
  CheckName(entry.name);
  return entry;
}

// The first descriptor signature in `size` bytes at `bytes`, or null. It looks
// for the signature's third byte (0x07) with memchr: rare in text and 1 in 256
// random bytes, so the search runs at memchr's speed, several times memmem's.
const std::uint8_t* FindSignature(const std::uint8_t* bytes, std::size_t size) {
  if (size < 4) return nullptr;
  const std::uint8_t* const last = bytes + size - 1;  // the last place of the signature's last byte
  for (const std::uint8_t* at = bytes + 2; at < last; ++at) {
    at = static_cast<const std::uint8_t*>(std::memchr(at, 0x07, static_cast<std::size_t>(last - at)));
    if (at == nullptr) return nullptr;
    if (Le(at - 2, 4) == kDescriptorSignature) return at - 2;
  }
  return nullptr;
}

// Copies the entry's data into `out`'s open file up to its data descriptor,
// which it consumes; sets the entry's CRC-32 and size.
void CopyData(Input& input, Entry& entry, FileWriter& out) {
  std::uint32_t crc = 0;
  std::uint64_t size = 0;
  const auto copy = [&](std::size_t count) {
    crc = Common::Crc32(crc, input.Data(), count);
    out.Write(input.Data(), count);
    input.Consume(count);
    size += count;
  };
  for (;;) {
    const std::size_t available = input.Want(kWideDescriptorSize);
    const std::uint8_t* found = FindSignature(input.Data(), available);
    if (found == nullptr) {
      if (available < 4) Corrupt("no data descriptor for " + entry.name);
      copy(available - 3);  // the last bytes may start a signature
      continue;
    }
    copy(static_cast<std::size_t>(found - input.Data()));
    const bool wide = size >= kMax32 || entry.localOffset >= kMax32;
    const std::size_t descriptorSize = wide ? kWideDescriptorSize : kNarrowDescriptorSize;
    const int sizeBytes = wide ? 8 : 4;
    const bool whole = input.Want(descriptorSize) >= descriptorSize;
    const std::uint8_t* descriptor = input.Data();
    if (whole && Le(descriptor + 4, 4) == crc && Le(descriptor + 8, sizeBytes) == size &&
        Le(descriptor + 8 + sizeBytes, sizeBytes) == size) {
      input.Consume(descriptorSize);
      entry.crc = crc;
      entry.size = size;
      return;
    }
    copy(1);  // the signature's bytes were data
  }
}

// Reads the central header of `expected` and checks it against the entry as unpacked.
void CheckCentralHeader(Input& input, const Entry& expected) {
  const std::string what = "the central header of " + expected.name;
  const std::uint8_t* header = input.Take(kCentralHeaderSize, what);
  const std::uint64_t method = Le(header + 10, 2);
  const std::uint64_t crc = Le(header + 16, 4);
  std::uint64_t storedSize = Le(header + 20, 4), size = Le(header + 24, 4), localOffset = Le(header + 42, 4);
  const std::size_t nameSize = Le(header + 28, 2), extraSize = Le(header + 30, 2), commentSize = Le(header + 32, 2);
  const std::uint8_t* rest = input.Take(nameSize + extraSize + commentSize, what);
  const std::string name(reinterpret_cast<const char*>(rest), nameSize);
  // The ZIP64 extra field holds, in this order, each field whose classic one is all ones.
  const std::uint8_t* const extraEnd = rest + nameSize + extraSize;
  for (const std::uint8_t* extra = rest + nameSize; extra + 4 <= extraEnd;) {
    const std::size_t fieldSize = Le(extra + 2, 2);
    if (extra + 4 + fieldSize > extraEnd) Corrupt("an extra field past " + what);
    if (Le(extra, 2) == 1) {
      const std::uint8_t* field = extra + 4;
      for (std::uint64_t* value : {&size, &storedSize, &localOffset}) {
        if (*value != kMax32) continue;
        if (field + 8 > extra + 4 + fieldSize) Corrupt("a short ZIP64 extra field in " + what);
        *value = Le(field, 8);
        field += 8;
      }
    }
    extra += 4 + fieldSize;
  }
  if (name != expected.name || method != 0 || crc != expected.crc || size != expected.size ||
      storedSize != expected.size || localOffset != expected.localOffset)
    Corrupt(what + " says \"" + name + "\", method " + std::to_string(method) + ", CRC-32 " + std::to_string(crc) +
            ", sizes " + std::to_string(storedSize) + "/" + std::to_string(size) + " at " +
            std::to_string(localOffset) + "; unpacked: CRC-32 " + std::to_string(expected.crc) + ", size " +
            std::to_string(expected.size) + " at " + std::to_string(expected.localOffset));
}

// Reads the end of the stream after the central headers and checks its counts.
void CheckEnd(Input& input, std::uint64_t entries, std::uint64_t directoryOffset) {
  const std::uint64_t directorySize = input.Offset() - directoryOffset;
  const std::uint64_t zip64EndOffset = input.Offset();
  const bool zip64 = input.PeekSignature() == kZip64EndSignature;
  if (zip64) {
    const std::uint8_t* end64 = input.Take(kZip64EndSize, "the ZIP64 end record");
    if (Le(end64 + 4, 8) != kZip64EndSize - 12) Corrupt("a ZIP64 end record with extensible data");
    if (Le(end64 + 24, 8) != entries || Le(end64 + 32, 8) != entries || Le(end64 + 40, 8) != directorySize ||
        Le(end64 + 48, 8) != directoryOffset)
      Corrupt("the ZIP64 end record's counts differ from the stream's");
    const std::uint8_t* locator = input.Take(kLocatorSize, "the ZIP64 locator");
    if (Le(locator, 4) != kZip64LocatorSignature || Le(locator + 8, 8) != zip64EndOffset)
      Corrupt("no ZIP64 locator pointing at the ZIP64 end record");
  }
  const std::uint8_t* end = input.Take(kEndSize, "the end record");
  if (Le(end, 4) != kEndSignature) Corrupt("no end record after the central directory");
  // A classic field too narrow for its value is all ones, and the ZIP64 record holds it.
  const auto agrees = [zip64](std::uint64_t field, std::uint64_t value, std::uint64_t ones) {
    return field == value || (zip64 && field == ones && value >= ones);
  };
  if (!agrees(Le(end + 8, 2), entries, kMax16) || !agrees(Le(end + 10, 2), entries, kMax16) ||
      !agrees(Le(end + 12, 4), directorySize, kMax32) || !agrees(Le(end + 16, 4), directoryOffset, kMax32))
    Corrupt("the end record's counts differ from the stream's");
  input.Take(Le(end + 20, 2), "the end record's comment");
  if (!input.AtEnd()) Corrupt("bytes after the end record");
}

}  // namespace

void UnzipStream(const StreamReader& read, const std::string& folder) {
  Input input(read);
  FileWriter files;
  std::vector<Entry> entries;
  std::set<std::string> seen;
  std::set<std::string> made;
  while (input.PeekSignature() == kLocalSignature) {
    Entry entry = ReadLocalHeader(input);
    std::string name = "unzipped/" + entry.name;
    while (!seen.insert(name).second) name += "~";
    const std::string path = folder + "/" + name;
    const std::string parent = path.substr(0, path.rfind('/'));
    if (made.insert(parent).second) MakeFolders(parent);
    files.Open(path);
    CopyData(input, entry, files);
    files.Close();
    entries.push_back(std::move(entry));
  }
  const std::uint64_t directoryOffset = input.Offset();
  for (const Entry& entry : entries) {
    if (input.PeekSignature() != kCentralSignature) Corrupt("no central header for " + entry.name);
    CheckCentralHeader(input, entry);
  }
  if (input.PeekSignature() == kCentralSignature) Corrupt("more central headers than entries");
  CheckEnd(input, entries.size(), directoryOffset);
  files.Finish();
}

}  // namespace PhoneJourney
