/*
 * Checks UnzipStream against ZIP streams built in memory. ServerZip turns a list of items into a
 * stream, Unpack feeds it through a reader that limits each read, and CheckUnpacked compares the
 * files on disk with the items. UnzipSelfCheck first runs the streams that must unpack, then
 * damaged copies of them that must be refused. The first failure ends the run with an exception.
 */
#include "bench/phone_journey/unzip_selfcheck.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <random>
#include <set>
#include <stdexcept>
#include <vector>

#include "bench/phone_journey/files.h"
#include "bench/phone_journey/unzip.h"

namespace PhoneJourney {
namespace {

// Read low byte first, these four bytes are 0x08074B50, the value the unpacker searches for.
const std::string kSignature("PK\x07\x08", 4);
constexpr std::size_t kMiB = 1 << 20;

struct Item {
  std::string name;
  std::string data;
};

// Appends the low `bytes` bytes of `value`, lowest first, and drops higher ones: 0x04034B50 in 4
// bytes becomes 50 4B 03 04.
void Put(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>(value >> (8 * i));
}

// Calls zlib directly, while the unpacker uses Common::Crc32, so the two results are checked
// against each other.
std::uint32_t Crc(const std::string& bytes) {
  return static_cast<std::uint32_t>(
      crc32_z(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
}

// A data descriptor as the server writes it for an entry below 4 GiB.
std::string Descriptor(std::uint32_t crc, std::uint64_t compressed, std::uint64_t size) {
  std::string descriptor = kSignature;
  Put(descriptor, crc, 4);
  // The two sizes are separate parameters so that Items can build a descriptor in which just one
  // of them is wrong.
  Put(descriptor, compressed, 4);
  Put(descriptor, size, 4);
  return descriptor;
}

// A ZIP stream with the server's records; the central directory holds the
// first `centralCount` entries (all of them by default).
struct Zip {
  std::string bytes;
  // Lets the checks find the first central header in `bytes` and damage a chosen field of it.
  std::size_t directoryOffset = 0;
};

Zip ServerZip(const std::vector<Item>& items, std::size_t centralCount = SIZE_MAX) {
  Zip zip;
  std::string directory;
  centralCount = std::min(centralCount, items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    const Item& item = items[i];
    // Taken before the local header is appended, since the central header must point at that
    // header's first byte.
    const std::uint64_t offset = zip.bytes.size();
    const std::uint32_t crc = Crc(item.data);
    std::string& local = zip.bytes;
    Put(local, 0x04034B50, 4);
    Put(local, 10, 2);      // version needed
    Put(local, 0x0808, 2);  // data descriptor, UTF-8 name
    Put(local, 0, 2);       // stored
    Put(local, 0, 4);       // time, date
    Put(local, 0, 12);      // CRC-32 and sizes: in the descriptor
    Put(local, item.name.size(), 2);
    Put(local, 0, 2);
    local += item.name + item.data + Descriptor(crc, item.data.size(), item.data.size());
    // An entry past `centralCount` keeps its local header and data but gets no central header,
    // which gives the stream with a header missing.
    if (i >= centralCount) continue;
    Put(directory, 0x02014B50, 4);
    Put(directory, 31, 2);
    Put(directory, 45, 2);
    Put(directory, 0x0808, 2);
    Put(directory, 0, 2);
    Put(directory, 0, 4);
    Put(directory, crc, 4);
    Put(directory, item.data.size(), 4);
    Put(directory, item.data.size(), 4);
    Put(directory, item.name.size(), 2);
    Put(directory, 0, 6);  // extra field, comment, disk
    Put(directory, 0, 2);  // internal attributes
    Put(directory, 0x20, 4);
    Put(directory, offset, 4);
    directory += item.name;
  }
  zip.directoryOffset = zip.bytes.size();
  zip.bytes += directory;
  // As the server does, a ZIP64 end record and locator where the count does not fit.
  const std::uint64_t zip64EndOffset = zip.bytes.size();
  // The limit itself counts as not fitting: 65535 is 0xFFFF, the all-ones value that refers a
  // reader to the ZIP64 record. The record takes 56 bytes, so its size field holds 56 - 12 = 44.
  if (centralCount >= 0xFFFF) {
    Put(zip.bytes, 0x06064B50, 4);
    Put(zip.bytes, 44, 8);  // the record's size after this field
    Put(zip.bytes, 31, 2);
    Put(zip.bytes, 45, 2);
    Put(zip.bytes, 0, 8);  // disks
    Put(zip.bytes, centralCount, 8);
    Put(zip.bytes, centralCount, 8);
    Put(zip.bytes, directory.size(), 8);
    Put(zip.bytes, zip.directoryOffset, 8);
    Put(zip.bytes, 0x07064B50, 4);
    Put(zip.bytes, 0, 4);
    Put(zip.bytes, zip64EndOffset, 8);
    Put(zip.bytes, 1, 4);
  }
  Put(zip.bytes, 0x06054B50, 4);
  Put(zip.bytes, 0, 4);
  // Both count fields stop at 0xFFFF; the unpacker accepts that value for a larger or equal count
  // only after a ZIP64 end record.
  Put(zip.bytes, std::min<std::size_t>(centralCount, 0xFFFF), 2);
  Put(zip.bytes, std::min<std::size_t>(centralCount, 0xFFFF), 2);
  Put(zip.bytes, directory.size(), 4);
  Put(zip.bytes, zip.directoryOffset, 4);
  Put(zip.bytes, 0, 2);
  return zip;
}

// Unpacks `bytes` into `folder`, handing them over `piece` bytes at most at a time.
void Unpack(const std::string& bytes, std::size_t piece, const std::string& folder) {
  std::size_t at = 0;
  UnzipStream(
      [&](std::uint8_t* into, std::size_t size) {
        // Once `at` reaches the end the count is 0, which is how a StreamReader reports the end of
        // the stream.
        const std::size_t count = std::min({size, piece, bytes.size() - at});
        std::copy_n(bytes.data() + at, count, into);
        at += count;
        return count;
      },
      folder);
}

std::vector<Item> Items() {
  // A fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::mt19937_64 random(42);
  std::string big(3 * kMiB + 5, '\0');
  for (char& c : big) c = static_cast<char>(random());
  // Signatures across the unpacker's refills of 1 MiB and at the data's end.
  for (const std::size_t at : {kMiB - 2, kMiB + 20, 2 * kMiB - 1, big.size() - 4}) big.replace(at, 4, kSignature);
  const std::string before = "abc";
  // Each item tests one way of finding where data ends. After "abc", the first near miss gives
  // sizes 3 and 4, and the second has the right sizes but one CRC-32 bit changed; both must be
  // kept as data. In the item ending with a whole signature, the unpacker must reject that
  // candidate and find the real one four bytes later. The empty item has its descriptor right
  // behind the name. The two namesakes must stay in this order, as the second is expected under
  // the name with "~".
  return {
      {"mobile/contacts/signature.vcf",
       "BEGIN:VCARD\r\n" + kSignature + std::string("garbage\xff\0\x01", 10) + "END:VCARD\r\n"},
      // A descriptor of the bytes before it whose sizes are one off, then one whose CRC-32 is.
      {"mobile/contacts/near-miss-size.bin", before + Descriptor(Crc(before), 3, 4) + "tail"},
      {"mobile/contacts/near-miss-crc.bin", before + Descriptor(Crc(before) ^ 1, 3, 3) + "tail"},
      {"mobile/contacts/ends-with-signature.bin", "data" + kSignature},
      {"mobile/contacts/ends-with-part.bin", "data" + kSignature.substr(0, 3)},
      {"mobile/contacts/empty.vcf", ""},
      {"mobile/contacts/namesake.vcf", "first"},
      {"mobile/contacts/namesake.vcf", "second"},
      {"mobile/photos/big.jpg", big},
  };
}

// Where UnzipStream should have put `items`: namesakes get "~" appended.
void CheckUnpacked(const std::vector<Item>& items, const std::string& folder) {
  // Repeats the unpacker's naming rule in the same order, so "second" is looked for in
  // namesake.vcf~ and "first" in namesake.vcf.
  std::set<std::string> seen;
  for (const Item& item : items) {
    std::string name = "unzipped/" + item.name;
    while (!seen.insert(name).second) name += "~";
    if (ReadFile(folder + "/" + name) != item.data) throw std::runtime_error("selfcheck: " + name + " differs");
  }
}

void Ok(const std::string& name) { std::printf("selfcheck\t%s\tok\n", name.c_str()); }

}  // namespace

void UnzipSelfCheck(const std::string& folder) {
  const std::vector<Item> items = Items();
  const Zip zip = ServerZip(items);
  // One byte at a time splits every record and signature across reads, while 4 MiB exceeds the
  // unpacker's buffer, so there the requested size is the limit. Each piece size unpacks into its
  // own folder.
  for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4093}, kMiB, 4 * kMiB}) {
    const std::string name = "pieces of " + std::to_string(piece);
    const std::string into = folder + "/" + std::to_string(piece);
    Unpack(zip.bytes, piece, into);
    CheckUnpacked(items, into);
    Ok(name);
  }
  // Without items the stream is just the 22-byte end record, so the unpacker's loops over entries
  // do not run.
  Unpack(ServerZip({}).bytes, kMiB, folder + "/empty");
  Ok("no entries");
  std::vector<Item> many;
  // 65535 is the smallest count for which ServerZip writes the ZIP64 records.
  for (int i = 0; i < 0xFFFF; ++i) many.push_back({"many/" + std::to_string(i), std::to_string(i)});
  const Zip zip64 = ServerZip(many);
  Unpack(zip64.bytes, kMiB, folder + "/many");
  CheckUnpacked(many, folder + "/many");
  Ok("65535 entries (a ZIP64 end record)");

  const Zip one = ServerZip({{"a.vcf", "hello"}});
  // Takes the stream by value, so the original stays intact for the next case. Flipping the lowest
  // bit always changes the byte: the end record's count of 9 becomes 8.
  const auto flip = [](std::string bytes, std::size_t at) {
    bytes[at] = static_cast<char>(bytes[at] ^ 1);
    return bytes;
  };
  // The local header's 30 bytes, then 5 for "a.vcf" and 5 for "hello", put the descriptor at 40
  // and its CRC-32 at 44.
  const std::size_t descriptorAt = 30 + 5 + 5;
  // Offsets near the end are counted backwards: the end record is the last 22 bytes, the locator
  // the 20 before it and the ZIP64 end record the 56 before that. A change to ServerZip's record
  // layout must be carried over here.
  const std::vector<std::pair<std::string, std::string>> broken = {
      {"cut inside the data", zip.bytes.substr(0, 100)},
      {"cut inside the end record", zip.bytes.substr(0, zip.bytes.size() - 1)},
      {"a trailing byte", zip.bytes + "x"},
      {"a descriptor with a wrong CRC-32", flip(one.bytes, descriptorAt + 4)},
      {"a central header with another CRC-32", flip(zip.bytes, zip.directoryOffset + 16)},
      {"a central header with another name", flip(zip.bytes, zip.directoryOffset + 46)},
      {"a central header with another offset", flip(zip.bytes, zip.directoryOffset + 42)},
      {"a central header missing", ServerZip(items, items.size() - 1).bytes},
      {"an end record with another count", flip(zip.bytes, zip.bytes.size() - 22 + 8)},
      {"an end record with another directory offset", flip(zip.bytes, zip.bytes.size() - 22 + 16)},
      {"a ZIP64 end record with another count", flip(zip64.bytes, zip64.bytes.size() - 22 - 20 - 56 + 24)},
      {"a ZIP64 locator pointing elsewhere", flip(zip64.bytes, zip64.bytes.size() - 22 - 20 + 8)},
  };
  for (std::size_t i = 0; i < broken.size(); ++i) {
    const auto& [name, bytes] = broken[i];
    try {
      Unpack(bytes, kMiB, folder + "/broken" + std::to_string(i));
    } catch (const std::runtime_error& error) {
      Ok("refuses " + name + " (" + error.what() + ")");
      continue;
    }
    // Reached only when Unpack returned normally. It stands outside the try block, so the handler
    // above cannot take this exception for a refusal.
    throw std::runtime_error("selfcheck: a stream with " + name + " was unpacked");
  }
}

}  // namespace PhoneJourney
