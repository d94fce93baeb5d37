// The inside of an error: the record block that Common::Error refers to and
// the operation table through which every record kind is read. Only the
// sources that make, copy, read or serialise records include this header; the
// rest of the system sees Common::Error.
//
// A record is one heap block: a fixed header, then (by kind) a text slot and
// one slot per typed field, then the texts it copied. A text slot holds 0 for
// "no text", a value below the record's size for the offset of a copied text
// inside the block, or the address of a text inside the loaded message
// catalog, which is shared instead of copied. A byte copy of a block is thus a
// complete, independent record.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "common/error.h"
#include "common/ustring.h"

namespace Common {

// The operation table of a record kind, in slot order.
struct ErrorRecordOps {
  void (*Free)(ErrorRecord* record);
  // A new block equal to the record with count 1 and no reason; none when
  // memory is exhausted.
  ErrorRecord* (*Clone)(const ErrorRecord* record);
  void (*Describe)(UString& out, const ErrorRecord* record);
  std::uint64_t (*GetNumberField)(const ErrorRecord* record, const char* name);
  const char* (*GetTextField)(const ErrorRecord* record, const char* name);  // UTF-8
  const UChar* (*GetWideTextField)(const ErrorRecord* record, const char* name);
  const char* (*GetFieldNames)(const ErrorRecord* record);  // joined by ","
};

// One link of an error chain.
struct ErrorRecord {
  std::atomic<std::int64_t> count;
  std::uint32_t code;
  ErrorRecord* reason;
  const ErrorRecordOps* operations;
  std::uint64_t locationId;
  const char* file;
  const char* function;
  std::uint32_t line;
  // Total bytes of the block; the POSIX kind keeps the saved errno here.
  std::uint32_t size;

  static constexpr std::size_t kHeaderSize = 72;

  // Slot i after the header (the text slot is slot 0 in kinds with a text).
  std::uint64_t* Slots() { return reinterpret_cast<std::uint64_t*>(reinterpret_cast<char*>(this) + kHeaderSize); }
  const std::uint64_t* Slots() const {
    return reinterpret_cast<const std::uint64_t*>(reinterpret_cast<const char*>(this) + kHeaderSize);
  }
  // The text a slot value refers to: none, an offset into this block, or an
  // address inside the message catalog.
  const void* SlotText(std::uint64_t slot) const;

  UString Describe() const;

  // Defaults for the field names a kind does not handle itself.
  static std::uint64_t GetNumberFieldDefault(const ErrorRecord* record, const char* name);
  static const char* GetTextFieldDefault(const ErrorRecord* record, const char* name);
  static const UChar* GetWideTextFieldDefault(const ErrorRecord* record, const char* name);

  // The shared interned copy of a name; lives until the process ends.
  static const char* Intern(const char* name);

  // The static record used when no record can be allocated (code 0xFFF2).
  static ErrorRecord& OutOfMemory();
};
static_assert(sizeof(ErrorRecord) <= ErrorRecord::kHeaderSize);

// The operation table of a typed-field class for records with an 8-bit or a
// UTF-16 text.
const ErrorRecordOps* GetFieldKindOperations(const ErrorFieldKind& kind, bool wideText);
// The typed-field class whose operation table a record uses, or none.
const ErrorFieldKind* GetRecordFieldKind(const ErrorRecord* record);

}  // namespace Common
