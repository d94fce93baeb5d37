/*
 * Converts an XmlTag tree to binary layout 1 and turns layouts 1 and 2 back into receiver calls.
 * Writing first checks that the whole tree fits, then walks it recursively, numbering names as
 * they first appear. Reading picks a reader by the first header byte; both readers share a core
 * that does the byte accounting, varints and name table. The first failure sticks, either in the
 * core or as an error on the file, and every later read gives up on it, so the loops need only
 * test Ok().
 */
#include "config/xml_binary.h"

#include <algorithm>
#include <map>
#include <string>

#include "common/safe_assert.h"
#include "common/utf8.h"

namespace {

// ---- writing ----

using StringTable = std::map<std::string, std::uint32_t>;

struct BinaryWriter {
  o_file& file;
  StringTable table;
  std::uint32_t counter = 0;

  // Seven bits per byte, lowest group first, with the top bit set while more follow: 200 becomes
  // C8 01. The loop tests at its end so that 0 still produces one byte.
  void WriteVarint(std::uint32_t value) {
    do {
      unsigned char byte = value & 0x7F;
      value >>= 7;
      if (value != 0) byte |= 0x80;
      file.Write(&byte, 1);
    } while (value != 0 && !file.HasError());
  }

  void WriteBytes(const std::string& bytes) {
    WriteVarint(static_cast<std::uint32_t>(bytes.size()));
    if (!bytes.empty()) file.Write(bytes.data(), bytes.size());
  }

  void WriteStringRef(const std::string& text) {
    const auto it = table.find(text);
    if (it != table.end()) {
      WriteVarint(it->second);
      return;
    }
    // Nothing marks a definition as such. A reader recognises it because the index has not
    // occurred before, so the index must be written ahead of the text and numbers must not be
    // reused.
    const std::uint32_t index = counter++;
    table.emplace(text, index);
    WriteVarint(index);
    WriteBytes(text);
  }

  void WriteBinaryText(const Common::UString& text) {
    std::string bytes;
    Common::TryConvertToUtf8(bytes, text.c_str(), -1);  // up to the first U+0000
    WriteBytes(bytes);
  }

  // Writes the name, the attribute count in one byte, the attributes, the run count, and then the
  // text runs with the children between them. The narrowing of the count relies on FitsLayout1
  // having accepted the tree.
  void WriteBinaryElement(const XmlTag* tag) {
    WriteStringRef(tag->Name);
    const unsigned char count = static_cast<unsigned char>(tag->Attributes.size());
    file.Write(&count, 1);
    for (const auto& [name, value] : tag->Attributes) {
      WriteStringRef(name);
      WriteBinaryText(value);
    }
    SAFE_ASSERT(tag->Text.size() == (tag->Children.size() + 1));
    // A broken tree is written with as many runs as it has children + 1.
    WriteVarint(static_cast<std::uint32_t>(tag->Children.size() + 1));
    const Common::UString empty;
    WriteBinaryText(tag->Text.empty() ? empty : tag->Text[0]);
    for (std::size_t i = 0; i < tag->Children.size(); ++i) {
      if (tag->Children[i] != nullptr) WriteBinaryElement(tag->Children[i]);
      WriteBinaryText(i + 1 < tag->Text.size() ? tag->Text[i + 1] : empty);
    }
  }
};

// Checks all descendants before the first byte is written, so a refused tree leaves the output
// without a partial document.
bool FitsLayout1(const XmlTag* tag) {
  if (tag->Attributes.size() > 255) return false;
  return std::all_of(tag->Children.begin(), tag->Children.end(),
                     [](const XmlTag* child) { return child == nullptr || FitsLayout1(child); });
}

// ---- reading ----

constexpr std::size_t kReadPiece = 64 * 1024;

class xml_reader_core {
 public:
  xml_reader_core(i_file& file, xml_reader_interface& receiver, const XmlReadLimits& limits, std::uint64_t consumed)
      : file_(file), receiver_(receiver), limits_(limits), consumed_(consumed) {
    // Only a random-access file can tell how much is left. For other inputs known_ stays false,
    // and lengths are held back by the byte limit and by piecewise reading.
    if (auto* sized = dynamic_cast<raccess_file*>(&file)) {
      const std::int64_t position = sized->SeekCur(0);
      const std::int64_t size = sized->GetSize();
      if (!file.HasError() && size >= position && position >= 0) {
        known_ = true;
        remaining_ = static_cast<std::uint64_t>(size - position);
      }
    }
  }
  virtual ~xml_reader_core() = default;
  xml_reader_core(const xml_reader_core&) = delete;
  xml_reader_core& operator=(const xml_reader_core&) = delete;

  virtual bool ReadElement(std::size_t depth) = 0;

  bool Failed() const { return failed_ || file_.HasError(); }

 protected:
  bool Ok() const { return !Failed(); }

  void Fail() { failed_ = true; }

  // Reads exactly `n` bytes, refusing lengths beyond the input or the limit.
  bool ReadBytes(std::string& out, std::uint64_t n) {
    out.clear();
    if (!Ok()) return false;
    // Subtracting from the limit avoids an overflow that adding n to consumed_ could cause. With a
    // limit of 8 and 6 bytes consumed, a request for 3 fails here. This sets only failed_, whereas
    // running past the input puts an error on the file.
    if (n > limits_.maxBytes - std::min(consumed_, limits_.maxBytes)) {
      Fail();
      return false;
    }
    if (known_ && n > remaining_) {
      file_.SetLastError(Common::Error(FileErrors::kEndOfFile, FileErrors::Text(FileErrors::kEndOfFile),
                                       ERROR_LOCATION_AT("Read", 27)));
      return false;
    }
    // The buffer grows by at most 64 KiB at a time, so a false length on an input of unknown size
    // costs little memory before the read fails.
    while (n > 0 && Ok()) {
      const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(n, kReadPiece));
      const std::size_t old = out.size();
      out.resize(old + piece);
      file_.Read(out.data() + old, piece);
      n -= piece;
      consumed_ += piece;
      if (known_) remaining_ -= std::min<std::uint64_t>(remaining_, piece);
    }
    return Ok();
  }

  std::uint32_t ReadVarint() {
    std::uint32_t value = 0;
    unsigned shift = 0;
    std::string byte;
    while (Ok()) {
      if (!ReadBytes(byte, 1)) break;
      const unsigned char b = static_cast<unsigned char>(byte[0]);
      // C8 01 gives 0x48 + (1 << 7) = 72 + 128 = 200. The modulo keeps the shift below the width
      // of the type, since a larger shift would be undefined.
      value += static_cast<std::uint32_t>(b & 0x7F) << (shift % 32);
      shift += 7;
      if (b < 0x80) break;
    }
    return value;
  }

  // False only at an end marker (when allowed) or when reading failed.
  bool ReadStringRef(std::string& out, bool endMarkerAllowed) {
    const std::uint32_t index = ReadVarint();
    if (!Ok()) return false;
    // An end marker and a failed read both return false; callers tell them apart with Ok().
    if (index == 0 && endMarkerAllowed) return false;
    const auto it = table_.find(index);
    if (it != table_.end()) {
      out = it->second;
      return true;
    }
    // An index not seen before is a definition, so its length and text follow. Indexes may come in
    // any order, which is why the table is a map and not an array.
    const std::uint32_t length = ReadVarint();
    if (!ReadBytes(out, length)) return false;
    table_.emplace(index, out);
    return true;
  }

  Common::UString DecodeUtf8(const std::string& bytes) {
    Common::UString text;
    Common::TryConvertFromUtf8(text, bytes.data(), static_cast<std::ptrdiff_t>(bytes.size()));
    return text;
  }

  // Layout 1 text: a varint length and UTF-8 bytes.
  Common::UString ReadText() {
    const std::uint32_t length = ReadVarint();
    std::string bytes;
    if (length == 0 || !ReadBytes(bytes, length)) return Common::UString();
    return DecodeUtf8(bytes);
  }

  // Layout 2 text item: bit 0 of the header says raw 8-bit text.
  void ReadTextItem() {
    // The length sits above bit 0: header 4 is two bytes of UTF-8, and header 5 is two raw bytes.
    const std::uint32_t header = ReadVarint();
    std::string bytes;
    if (!ReadBytes(bytes, header >> 1)) return;
    if (header & 1) {
      receiver_.RawText(bytes);
    } else {
      receiver_.Text(DecodeUtf8(bytes));
    }
  }

  bool TooDeep(std::size_t depth) {
    // The root has depth 0, so a maxDepth of 256 accepts depths 0 to 255. The check comes before
    // any byte of the element is read and bounds the recursion.
    if (depth < limits_.maxDepth) return false;
    Fail();
    return true;
  }

  i_file& file_;
  xml_reader_interface& receiver_;

 private:
  // Held by reference, so the limits must outlive the reader.
  const XmlReadLimits& limits_;
  std::uint64_t consumed_;
  bool known_ = false;
  std::uint64_t remaining_ = 0;
  bool failed_ = false;
  std::map<std::uint32_t, std::string> table_;
};

class xml_reader_binary_old : public xml_reader_core {
 public:
  using xml_reader_core::xml_reader_core;

  bool ReadElement(std::size_t depth) override {
    if (TooDeep(depth)) return false;
    std::string name;
    if (!ReadStringRef(name, false)) return false;
    receiver_.StartElement(name);
    std::string count;
    if (ReadBytes(count, 1)) {
      for (unsigned i = static_cast<unsigned char>(count[0]); i > 0 && Ok(); --i) {
        std::string attribute;
        if (!ReadStringRef(attribute, false)) break;
        const Common::UString value = ReadText();
        if (Ok()) receiver_.Attribute(attribute, value);
      }
    }
    const std::uint32_t textCount = ReadVarint();
    if (Ok()) {
      // The count covers the run before the first child plus one run after each child, so even an
      // element without content has a count of 1.
      SAFE_ASSERT(textCount);
      if (textCount == 0) Fail();
    }
    if (Ok()) {
      Common::UString text = ReadText();
      if (Ok()) receiver_.Text(text);
      // Ends at the first failure, so a huge run count in a short input does not keep the loop
      // going.
      for (std::uint32_t i = 1; i < textCount && Ok(); ++i) {
        if (!ReadElement(depth + 1)) break;
        text = ReadText();
        if (Ok()) receiver_.Text(text);
      }
    }
    // Reached after a failure too, so each StartElement gets its EndElement.
    receiver_.EndElement();
    return Ok();
  }
};

class xml_reader_binary_new : public xml_reader_core {
 public:
  using xml_reader_core::xml_reader_core;

  // Returns false without a failure when the name index is 0. That is how a parent learns that its
  // contents have ended.
  bool ReadElement(std::size_t depth) override {
    if (TooDeep(depth)) return false;
    std::string name;
    if (!ReadStringRef(name, true)) return false;
    receiver_.StartElement(name);
    std::string attribute;
    while (Ok() && ReadStringRef(attribute, true)) {
      const std::uint32_t textLength = ReadVarint();
      SAFE_ASSERT((textLength & 1) == 0);
      std::string bytes;
      if (!ReadBytes(bytes, textLength >> 1)) break;
      receiver_.Attribute(attribute, DecodeUtf8(bytes));
    }
    // A text item comes first and then either a child or the end marker, so text and children
    // alternate as in layout 1 without a stored count.
    while (Ok()) {
      ReadTextItem();
      if (!Ok() || !ReadElement(depth + 1)) break;
    }
    receiver_.EndElement();
    return Ok();
  }
};

}  // namespace

bool SaveBinaryXml(const XmlTag* tree, o_file& output) {
  if (!FitsLayout1(tree)) {
    // An error already on the output is kept, not replaced.
    if (!output.HasError()) {
      output.SetLastError(
          Common::Error(FileErrors::kNotSupported, FileErrors::Text(FileErrors::kNotSupported), ERROR_LOCATION));
    }
    return false;
  }
  output.Write("BXML\x01\x01", 6);
  BinaryWriter writer{output, {}, 0};
  writer.WriteBinaryElement(tree);
  return !output.HasError();
}

bool ReadBinaryXml(xml_reader_interface& receiver, i_file& input, const XmlReadLimits& limits) {
  if (!limits.allowBinary) return false;
  unsigned char header[2] = {};
  input.Read(header, sizeof header);
  if (input.HasError()) return false;
  std::unique_ptr<xml_reader_core> reader;
  // "BXML" and the two header bytes count towards the size limit.
  if (header[0] == 1) {
    reader = std::make_unique<xml_reader_binary_old>(input, receiver, limits, 6);
  } else if (header[0] == 2) {
    reader = std::make_unique<xml_reader_binary_new>(input, receiver, limits, 6);
  } else {
    return false;
  }
  receiver.StartDocument();
  // The result is ignored on purpose: in layout 2 an end marker in place of the root returns false
  // yet is a valid empty document. Failed() below decides instead.
  reader->ReadElement(0);
  receiver.EndDocument();
  return !reader->Failed();
}
