// The version-1 byte form of an error chain, exchanged with the thread-pool
// and HTTP engine libraries, and the record kind that deserialising builds.
//
// Per record: code (4 bytes LE), location id (8), UTF-8 text and a 0 byte, then
// typed fields (name, 0, then "A" UTF-8 text 0 | "W" UTF-8 text 0 | "N" 8 bytes),
// "$file"/"$func"/"$line" entries for the location, and a 0 byte.
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/error_record.h"
#include "common/utf8.h"

namespace Common {
namespace {

constexpr unsigned char kVersion = 0x01;

void PutBytes(std::vector<unsigned char>& out, const void* data, std::size_t n) {
  auto* p = static_cast<const unsigned char*>(data);
  out.insert(out.end(), p, p + n);
}

// Shifting keeps the output independent of the host's byte order: 0x4000E as 32 bits gives 0E 00
// 04 00.
template <typename T>
void PutLittle(std::vector<unsigned char>& out, T value) {
  for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

// The added 1 takes in the 0 byte, which is the only thing that marks the end of a text in the
// byte form.
void PutText(std::vector<unsigned char>& out, const char* text) { PutBytes(out, text, std::strlen(text) + 1); }

// Writes only the name and type letter; the caller must append a value of that type straight after
// it, or the reader loses its place.
void PutEntry(std::vector<unsigned char>& out, const char* name, char type) {
  PutText(out, name);
  out.push_back(static_cast<unsigned char>(type));
}

void SerializeRecord(std::vector<unsigned char>& out, const ErrorRecord* record) {
  PutLittle<std::uint32_t>(out, record->code);
  PutLittle<std::uint64_t>(out, record->locationId);
  std::string text;
  UString description = record->Describe();
  TryConvertToUtf8(text, description.c_str(), static_cast<std::ptrdiff_t>(description.size()));
  // PutText stops at the first 0 byte, so a text that held one would be cut there and the fields
  // would still start where the reader expects them.
  PutText(out, text.c_str());

  const ErrorRecordOps* ops = record->operations;
  if (const char* names = ops->GetFieldNames(record)) {
    const char* start = names;
    while (true) {
      const char* comma = std::strchr(start, ',');
      std::string name(start, comma ? static_cast<std::size_t>(comma - start) : std::strlen(start));
      // ReadRecord takes a 0 byte where a name should start as the end of the record, so an empty
      // name would cut off all later fields.
      if (!name.empty()) {
        if (const char* value = ops->GetTextField(record, name.c_str())) {
          PutEntry(out, name.c_str(), 'A');
          PutText(out, value);
        } else if (const UChar* wide = ops->GetWideTextField(record, name.c_str())) {
          PutEntry(out, name.c_str(), 'W');
          std::string utf8;
          TryConvertToUtf8(utf8, wide, -1);
          PutText(out, utf8.c_str());
        } else {
          // Reached when neither getter has a text, so a name the record does not know is also
          // written as a number.
          PutEntry(out, name.c_str(), 'N');
          PutLittle<std::uint64_t>(out, ops->GetNumberField(record, name.c_str()));
        }
      }
      if (!comma) break;
      start = comma + 1;
    }
  }
  if (record->file) {
    PutEntry(out, "$file", 'A');
    PutText(out, record->file);
  }
  if (record->function) {
    PutEntry(out, "$func", 'A');
    PutText(out, record->function);
  }
  if (record->line != 0) {
    PutEntry(out, "$line", 'N');
    PutLittle<std::uint64_t>(out, record->line);
  }
  out.push_back(0);
}

// Deserialised records: after the text slot, a table of 32-bit offsets (entry 0
// the comma-joined name list, entry i the value of field i), then the UTF-16
// text, the name list and the values, each a type letter followed by the value
// (a "W" text starts at the next even offset).
constexpr std::size_t kTableStart = ErrorRecord::kHeaderSize + 8;

// Entries are offsets from the start of the record, not addresses, which is why CloneBlock can
// copy them unchanged.
const std::uint32_t* OffsetTable(const ErrorRecord* record) {
  return reinterpret_cast<const std::uint32_t*>(reinterpret_cast<const char*>(record) + kTableStart);
}

const char* DeserializedNames(const ErrorRecord* record) {
  return reinterpret_cast<const char*>(record) + OffsetTable(record)[0];
}

// The stored value of `name` when its type letter is `type`, else none.
const unsigned char* DeserializedValue(const ErrorRecord* record, const char* name, char type) {
  const char* names = DeserializedNames(record);
  // A record without fields has only table entry 0. Without this check an empty `name` would match
  // the empty list and read entry 1, which does not exist.
  if (*names == 0) return nullptr;
  const std::size_t length = std::strlen(name);
  // Counting starts at 1 because entry 0 is the name list itself.
  std::size_t index = 1;
  for (const char* start = names;; ++index) {
    const char* comma = std::strchr(start, ',');
    const std::size_t n = comma ? static_cast<std::size_t>(comma - start) : std::strlen(start);
    // The lengths are compared first so that "n" does not match the start of "name".
    if (n == length && std::memcmp(start, name, n) == 0) {
      auto* value = reinterpret_cast<const unsigned char*>(record) + OffsetTable(record)[index];
      // The first field with the name decides: if its type differs the search ends with none, and
      // a later duplicate is not tried.
      return *value == static_cast<unsigned char>(type) ? value + 1 : nullptr;
    }
    if (!comma) break;
    start = comma + 1;
  }
  return nullptr;
}

std::uint64_t DeserializedNumber(const ErrorRecord* record, const char* name) {
  const unsigned char* value = DeserializedValue(record, name, 'N');
  std::uint64_t number = 0;
  // The value can stand at an odd offset, hence the copy. Its bytes are still in the little-endian
  // order of the byte form, so this relies on a little-endian host. A missing field gives 0.
  if (value) std::memcpy(&number, value, sizeof number);
  return number;
}

const char* DeserializedText(const ErrorRecord* record, const char* name) {
  return reinterpret_cast<const char*>(DeserializedValue(record, name, 'A'));
}

const UChar* DeserializedWideText(const ErrorRecord* record, const char* name) {
  const unsigned char* value = DeserializedValue(record, name, 'W');
  if (!value) return nullptr;
  const std::size_t offset = static_cast<std::size_t>(value - reinterpret_cast<const unsigned char*>(record));
  // Repeats the padding that ReadRecord inserted. A type letter at offset 101 puts the text at
  // 102; a letter at 102 leaves 103, which is rounded up to 104.
  return reinterpret_cast<const UChar*>(reinterpret_cast<const char*>(record) + ((offset + 1) & ~std::size_t{1}));
}

void DeserializedDescribe(UString& out, const ErrorRecord* record) {
  out.clear();
  // ReadRecord stores an offset inside the block here, even for an empty text, so this is the
  // "offset of a copied text" case of SlotText.
  if (auto* text = static_cast<const UChar*>(record->SlotText(record->Slots()[0]))) out.assign(text);
}

void FreeBlock(ErrorRecord* record) {
  // The record was built by placement new in an unsigned char array, so it is destroyed by hand
  // and the array is deleted under its own type. The reason is not released here.
  record->~ErrorRecord();
  delete[] reinterpret_cast<unsigned char*>(record);
}

ErrorRecord* CloneBlock(const ErrorRecord* record) {
  auto* block = new (std::nothrow) unsigned char[record->size];
  if (!block) return nullptr;
  // One copy is enough because texts, names and values are found by offset, while file and
  // function point to interned names that both records may share.
  std::memcpy(block, static_cast<const void*>(record), record->size);
  auto* copy = reinterpret_cast<ErrorRecord*>(block);
  copy->count.store(1);
  // The copied pointer does not count as a reference to the reason, so keeping it would leave two
  // records claiming the same one.
  copy->reason = nullptr;
  return copy;
}

// The entries are positional and must stay in the slot order of ErrorRecordOps.
const ErrorRecordOps kDeserializedOps = {FreeBlock,          CloneBlock,       DeserializedDescribe,
                                         DeserializedNumber, DeserializedText, DeserializedWideText,
                                         DeserializedNames};

// One field as read from the byte form.
struct ParsedField {
  std::string name;
  char type;
  // Points into the caller's input, so it must be copied into the block before Deserialize
  // returns.
  const unsigned char* value;  // the value bytes after the type letter
};

// A cursor over the input that never moves backwards. Only Text checks the bounds itself; before
// Little, Skip or reading at Position, the caller must make sure through Left that enough bytes
// remain.
class Reader {
 public:
  Reader(const unsigned char* data, std::size_t size) : p_(data), end_(data + size) {}
  std::size_t Left() const { return static_cast<std::size_t>(end_ - p_); }
  const unsigned char* Position() const { return p_; }
  template <typename T>
  T Little() {
    T value = 0;
    // The cast comes before the shift because a byte promoted to int could not be shifted by up to
    // 56 bits.
    for (std::size_t i = 0; i < sizeof(T); ++i) value |= static_cast<T>(p_[i]) << (8 * i);
    p_ += sizeof(T);
    return value;
  }
  // The 0-terminated text at the position, or none when no 0 byte follows.
  const char* Text() {
    // When no 0 byte is left the position stays where it was, and the callers give up on the
    // record.
    auto* zero = static_cast<const unsigned char*>(std::memchr(p_, 0, Left()));
    if (!zero) return nullptr;
    auto* text = reinterpret_cast<const char*>(p_);
    p_ = zero + 1;
    return text;
  }
  void Skip(std::size_t n) { p_ += n; }

 private:
  const unsigned char* p_;
  const unsigned char* end_;
};

// Reads one record; none when the data is malformed (the parse stops).
ErrorRecord* ReadRecord(Reader& in) {
  // These two reads take 12 bytes unchecked; Deserialize calls this only when at least that many
  // are left.
  const std::uint32_t code = in.Little<std::uint32_t>();
  const std::uint64_t locationId = in.Little<std::uint64_t>();
  const char* text = in.Text();
  if (!text) return nullptr;
  UString wideText;
  if (!TryConvertFromUtf8(wideText, text, -1)) return nullptr;

  std::vector<ParsedField> fields;
  const char* file = nullptr;
  const char* function = nullptr;
  std::uint64_t line = 0;
  while (true) {
    if (in.Left() == 0) return nullptr;
    if (*in.Position() == 0) {
      in.Skip(1);
      break;
    }
    const char* name = in.Text();
    if (!name || in.Left() == 0) return nullptr;
    const char type = static_cast<char>(*in.Position());
    in.Skip(1);
    const unsigned char* value = in.Position();
    if (type == 'A' || type == 'W') {
      // The text is only stepped over here; `value` keeps its start.
      if (!in.Text()) return nullptr;
    } else if (type == 'N') {
      if (in.Left() < 8) return nullptr;
      in.Skip(8);
    } else {
      // The length of an unknown type's value cannot be told, so there is no way to skip to the
      // next field.
      return nullptr;
    }
    const std::string fieldName = name;
    // Both name and type must match. A "$file" of type 'N', for example, is kept as an ordinary
    // field.
    if (fieldName == "$file" && type == 'A') {
      file = reinterpret_cast<const char*>(value);
    } else if (fieldName == "$func" && type == 'A') {
      function = reinterpret_cast<const char*>(value);
    } else if (fieldName == "$line" && type == 'N') {
      std::memcpy(&line, value, sizeof line);
    } else {
      fields.push_back({fieldName, type, value});
    }
  }

  // Lay out the block.
  std::string names;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) names += ',';
    names += fields[i].name;
  }
  std::vector<unsigned char> data;  // everything behind the offset table
  // One entry for the name list and one per field. For the text "first" and one number field "n",
  // the data starts at 80 + 8 = 88, the UTF-16 text takes 88 to 99, the names start at 100, the
  // value's type letter is at 102 and the block is 111 bytes long.
  const std::size_t tableBytes = 4 * (fields.size() + 1);
  const std::size_t dataStart = kTableStart + tableBytes;
  auto align2 = [&] {
    // Evenness is measured from the start of the block, not of `data`, because readers compute
    // offsets from the record.
    if ((dataStart + data.size()) % 2) data.push_back(0);
  };
  align2();
  const std::size_t textOffset = dataStart + data.size();
  PutBytes(data, wideText.c_str(), 2 * (wideText.size() + 1));
  std::vector<std::uint32_t> offsets;
  offsets.push_back(static_cast<std::uint32_t>(dataStart + data.size()));
  PutText(data, names.c_str());
  for (const ParsedField& field : fields) {
    // The offset is that of the type letter, taken before any padding, so that DeserializedValue
    // finds the letter for each type.
    offsets.push_back(static_cast<std::uint32_t>(dataStart + data.size()));
    data.push_back(static_cast<unsigned char>(field.type));
    if (field.type == 'N') {
      PutBytes(data, field.value, 8);
    } else if (field.type == 'A') {
      PutText(data, reinterpret_cast<const char*>(field.value));
    } else {
      UString wide;
      // This is the last point where the record can be rejected. The block is allocated only
      // afterwards, so no failure return has anything to free.
      if (!TryConvertFromUtf8(wide, reinterpret_cast<const char*>(field.value), -1)) return nullptr;
      align2();
      PutBytes(data, wide.c_str(), 2 * (wide.size() + 1));
    }
  }

  const std::size_t size = dataStart + data.size();
  auto* block = new unsigned char[size];
  std::memset(block, 0, kTableStart);
  // The value-initialised record has no reason; Deserialize links the next record in later.
  auto* record = new (block) ErrorRecord{};
  record->count.store(1);
  record->code = code;
  record->operations = &kDeserializedOps;
  record->locationId = locationId;
  // The input may be gone as soon as parsing ends, while a location's names must last as long as
  // static ones.
  record->file = file ? ErrorRecord::Intern(file) : nullptr;
  record->function = function ? ErrorRecord::Intern(function) : nullptr;
  record->line = static_cast<std::uint32_t>(line);
  record->size = static_cast<std::uint32_t>(size);
  record->Slots()[0] = textOffset;
  std::memcpy(block + kTableStart, offsets.data(), tableBytes);
  std::memcpy(block + dataStart, data.data(), data.size());
  return record;
}

}  // namespace

const char* ErrorRecord::Intern(const char* name) {
  // Never destroyed: deserialised records may outlive static destruction.
  static std::mutex* mutex = new std::mutex;
  static std::set<std::string, std::less<>>* names = new std::set<std::string, std::less<>>;
  std::lock_guard<std::mutex> lock(*mutex);
  // A set node never moves, so the pointer stays valid while other names are added, and equal
  // names give the same pointer.
  return names->emplace(name).first->c_str();
}

Error::Bytes Error::Serialize(const Error& error) {
  std::vector<unsigned char> out;
  out.push_back(kVersion);
  // The empty error has no record, so its byte form is the version byte alone.
  for (const ErrorRecord* record = error.GetRecord(); record; record = record->reason) SerializeRecord(out, record);
  Bytes bytes;
  bytes.size = static_cast<std::uint32_t>(out.size());
  bytes.data.reset(new unsigned char[out.size()]);
  std::memcpy(bytes.data.get(), out.data(), out.size());
  return bytes;
}

Error Error::Deserialize(const unsigned char* data, std::size_t size) {
  if (size == 0 || data[0] != kVersion) return Error();
  Reader in(data + 1, size - 1);
  Error result;
  ErrorRecord* last = nullptr;
  // 12 bytes are the code and the location id, the part ReadRecord takes without checking.
  while (in.Left() >= 12) {
    const unsigned char* p = in.Position();
    // The code is only peeked at, since ReadRecord reads it again. The top byte is cast first
    // because shifting it as an int could reach the sign bit.
    const std::uint32_t code = p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
    if (code == 0) break;
    ErrorRecord* record = ReadRecord(in);
    // Records already linked stay in the result, so damaged data gives the chain up to the first
    // bad record.
    if (!record) break;
    if (last) {
      // The link takes over the count of 1 that ReadRecord set, just as Adopt does for the first
      // record. `last` stays valid because `result` holds the chain.
      last->reason = record;
    } else {
      result = Adopt(record);
    }
    last = record;
  }
  return result;
}

}  // namespace Common
