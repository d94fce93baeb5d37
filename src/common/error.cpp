/*
 * Builds, shares, links and frees the reference-counted records behind Common::Error. A
 * constructor passes its code, text and fields to BuildRecord, which packs them into one block:
 * header, 8-byte slots, then copied texts. Reads go through the operation table the record points
 * to, so plain, text, POSIX and typed-field records answer the same calls differently. An Error
 * owns one reference on its head and each record one on its reason, so ReleaseChain frees down the
 * chain until it meets a shared record. When a record cannot be allocated, the constructors fall
 * back to a static out-of-memory record.
 */
#include "common/error.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>

#include "common/error_record.h"
#include "common/message_catalog.h"

namespace Common {
namespace {

std::size_t WideLength(const UChar* text) {
  std::size_t n = 0;
  while (text[n] != 0) ++n;
  return n;
}

// A text to be stored in a slot: 8-bit or UTF-16, or none.
struct SlotText {
  const void* text = nullptr;
  bool wide = false;

  // Counts the terminator too, so "ab" takes 3 bytes narrow and 6 wide, and an empty text stays
  // distinct from none.
  std::size_t CopyBytes() const {
    if (!text) return 0;
    return wide ? 2 * (WideLength(static_cast<const UChar*>(text)) + 1)
                : std::strlen(static_cast<const char*>(text)) + 1;
  }
};

// Zeroes the whole block before constructing the header in it, so slots and padding start at 0,
// which reads as no text. Gives null when memory runs out; callers must check.
ErrorRecord* AllocateRecord(std::size_t size) noexcept {
  auto* block = new (std::nothrow) unsigned char[size];
  if (!block) return nullptr;
  std::memset(block, 0, size);
  return new (block) ErrorRecord{};
}

// The block was allocated as a byte array, so the header is destroyed by hand before the array
// delete. The reason link is left to ReleaseChain.
void FreeRecord(ErrorRecord* record) {
  record->~ErrorRecord();
  delete[] reinterpret_cast<unsigned char*>(record);
}

// Copied texts are found by offsets from the block's start, so they stay valid in the copy. The
// clone's reason is cleared because no reference was taken on it.
ErrorRecord* CloneBytes(const ErrorRecord* record, std::size_t size) {
  ErrorRecord* copy = AllocateRecord(size);
  if (!copy) return nullptr;
  std::memcpy(static_cast<void*>(copy), record, size);
  copy->count.store(1);
  copy->reason = nullptr;
  return copy;
}

ErrorRecord* CloneSized(const ErrorRecord* record) { return CloneBytes(record, record->size); }

void DescribeNone(UString& out, const ErrorRecord*) { out.clear(); }

void DescribeNarrow(UString& out, const ErrorRecord* record) {
  out.clear();
  // Going through unsigned char keeps bytes from 0x80 up positive: 0xE9 becomes 0x00E9, where a
  // signed char would widen to 0xFFE9.
  auto* text = static_cast<const unsigned char*>(record->SlotText(record->Slots()[0]));
  if (!text) return;
  for (; *text; ++text) out.push_back(static_cast<UChar>(*text));
}

void DescribeWide(UString& out, const ErrorRecord* record) {
  out.clear();
  auto* text = static_cast<const UChar*>(record->SlotText(record->Slots()[0]));
  if (text) out.assign(text);
}

const char* ModuleOnly(const ErrorRecord*) { return kModuleFieldName; }

// Builds a record: header, optional text slot, field slots, copied texts.
// Texts inside the catalog are stored by address, unless the catalog lies so
// low in memory that an address could be read as an offset.
ErrorRecord* BuildRecord(std::uint32_t code, const ErrorRecordOps* ops, bool hasTextSlot, SlotText text,
                         const ErrorFieldKind* kind, std::initializer_list<ErrorFieldValue> values,
                         const ErrorLocation& location) noexcept {
  SlotText texts[1 + ErrorFieldKind::kMaxFields];
  std::uint64_t numbers[1 + ErrorFieldKind::kMaxFields] = {};
  std::size_t slots = 0;
  if (hasTextSlot) texts[slots++] = text;
  if (kind) {
    auto value = values.begin();
    for (std::size_t i = 0; i < kind->FieldCount(); ++i, ++slots) {
      // Missing values count as 0 and surplus ones are ignored. Only the member matching the
      // declared type is read, so a number given for a text field is stored as no text.
      ErrorFieldValue v = value != values.end() ? *value++ : ErrorFieldValue(0);
      switch (kind->Field(i).type) {
        case ErrorFieldType::Number: numbers[slots] = v.number_; break;
        case ErrorFieldType::Text: texts[slots] = SlotText{v.text_, false}; break;
        case ErrorFieldType::WideText: texts[slots] = SlotText{v.wide_, true}; break;
      }
    }
  }

  const std::size_t header = ErrorRecord::kHeaderSize + 8 * slots;
  // Decides for each slot whether its text is referred to or copied, and totals the block. Copies
  // are rounded up to an even length: a 5-byte narrow text takes 6, so a wide text after it starts
  // on an even offset.
  auto computeSize = [&](bool allowCatalog, bool* byAddress) {
    std::size_t size = header;
    for (std::size_t i = 0; i < slots; ++i) {
      byAddress[i] = allowCatalog && texts[i].text && IsInMessageCatalog(texts[i].text);
      if (!byAddress[i]) size += (texts[i].CopyBytes() + 1) & ~std::size_t{1};  // keep UTF-16 aligned
    }
    return size;
  };
  bool byAddress[1 + ErrorFieldKind::kMaxFields] = {};
  std::size_t size = computeSize(true, byAddress);
  // SlotText reads a slot below the record size as an offset. If a catalog address is numerically
  // that small, every text is copied instead, at the cost of a larger block.
  for (std::size_t i = 0; i < slots; ++i) {
    if (byAddress[i] && reinterpret_cast<std::uintptr_t>(texts[i].text) < size) {
      size = computeSize(false, byAddress);
      break;
    }
  }

  ErrorRecord* record = AllocateRecord(size);
  if (!record) return nullptr;
  record->code = code;
  record->operations = ops;
  record->locationId = location.id;
  record->file = location.file;
  record->function = location.function;
  record->line = location.line;
  record->size = static_cast<std::uint32_t>(size);
  std::size_t offset = header;
  auto* block = reinterpret_cast<unsigned char*>(record);
  for (std::size_t i = 0; i < slots; ++i) {
    // Covers number slots as well as absent texts, whose entry in numbers is still 0 and so reads
    // back as null.
    if (!texts[i].text) {
      record->Slots()[i] = numbers[i];
    } else if (byAddress[i]) {
      record->Slots()[i] = reinterpret_cast<std::uintptr_t>(texts[i].text);
    } else {
      std::size_t bytes = texts[i].CopyBytes();
      std::memcpy(block + offset, texts[i].text, bytes);
      // Offsets start at the header's end, so a stored one is never 0 and is below size, the two
      // conditions SlotText tests.
      record->Slots()[i] = offset;
      offset += (bytes + 1) & ~std::size_t{1};
    }
  }
  record->count.store(1);
  return record;
}

const ErrorRecordOps kPlainOps = {FreeRecord,
                                  CloneSized,
                                  DescribeNone,
                                  ErrorRecord::GetNumberFieldDefault,
                                  ErrorRecord::GetTextFieldDefault,
                                  ErrorRecord::GetWideTextFieldDefault,
                                  ModuleOnly};
const ErrorRecordOps kNarrowOps = {FreeRecord,
                                   CloneSized,
                                   DescribeNarrow,
                                   ErrorRecord::GetNumberFieldDefault,
                                   ErrorRecord::GetTextFieldDefault,
                                   ErrorRecord::GetWideTextFieldDefault,
                                   ModuleOnly};
const ErrorRecordOps kWideOps = {FreeRecord,
                                 CloneSized,
                                 DescribeWide,
                                 ErrorRecord::GetNumberFieldDefault,
                                 ErrorRecord::GetTextFieldDefault,
                                 ErrorRecord::GetWideTextFieldDefault,
                                 ModuleOnly};

// POSIX reason records: the saved errno sits in the size slot, the block is
// always the bare header.
ErrorRecord* ClonePosix(const ErrorRecord* record) { return CloneBytes(record, ErrorRecord::kHeaderSize); }

void DescribePosix(UString& out, const ErrorRecord* record) {
  out.clear();
  char buffer[256];
  const char* message = strerror_r(static_cast<int>(record->size), buffer, sizeof buffer);
  if (!message) return;
  wchar_t wide[512];
  std::mbstate_t state{};
  const char* source = message;
  std::size_t n = std::mbsrtowcs(wide, &source, sizeof wide / sizeof wide[0] - 1, &state);
  if (n == static_cast<std::size_t>(-1)) return;
  for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<UChar>(wide[i]));
}

std::uint64_t PosixNumberField(const ErrorRecord* record, const char* name) {
  if (std::strcmp(name, "code") == 0) return record->size;
  return ErrorRecord::GetNumberFieldDefault(record, name);
}

const char* PosixFieldNames(const ErrorRecord*) { return "code,$module"; }

const ErrorRecordOps kPosixOps = {FreeRecord,
                                  ClonePosix,
                                  DescribePosix,
                                  PosixNumberField,
                                  ErrorRecord::GetTextFieldDefault,
                                  ErrorRecord::GetWideTextFieldDefault,
                                  PosixFieldNames};

// Field getters of typed-field classes: the slot of a field follows the text slot.
const std::uint64_t* FieldSlot(const ErrorRecord* record, const char* name, ErrorFieldType type) {
  // Both name and type must match, so a number field asked for as text falls through to the
  // default getter.
  const ErrorFieldKind* kind = GetRecordFieldKind(record);
  for (std::size_t i = 0; kind && i < kind->FieldCount(); ++i) {
    // Slot 0 is the message text, so field 0 sits in slot 1 and field 2 in slot 3.
    if (kind->Field(i).type == type && std::strcmp(kind->Field(i).name, name) == 0) return &record->Slots()[1 + i];
  }
  return nullptr;
}

std::uint64_t KindNumberField(const ErrorRecord* record, const char* name) {
  const std::uint64_t* slot = FieldSlot(record, name, ErrorFieldType::Number);
  return slot ? *slot : ErrorRecord::GetNumberFieldDefault(record, name);
}

const char* KindTextField(const ErrorRecord* record, const char* name) {
  const std::uint64_t* slot = FieldSlot(record, name, ErrorFieldType::Text);
  return slot ? static_cast<const char*>(record->SlotText(*slot)) : ErrorRecord::GetTextFieldDefault(record, name);
}

const UChar* KindWideTextField(const ErrorRecord* record, const char* name) {
  const std::uint64_t* slot = FieldSlot(record, name, ErrorFieldType::WideText);
  return slot ? static_cast<const UChar*>(record->SlotText(*slot)) : ErrorRecord::GetWideTextFieldDefault(record, name);
}

const char* KindFieldNames(const ErrorRecord* record) {
  const ErrorFieldKind* kind = GetRecordFieldKind(record);
  return kind ? kind->Names() : kModuleFieldName;
}

}  // namespace

// Tells slot values apart by size alone: 0 is no text, a value below the record size is an offset
// into this block, and anything else is an address. With size 100, a slot of 96 is a copied text.
const void* ErrorRecord::SlotText(std::uint64_t slot) const {
  if (slot == 0) return nullptr;
  if (slot < size) return reinterpret_cast<const char*>(this) + slot;
  return reinterpret_cast<const void*>(static_cast<std::uintptr_t>(slot));
}

UString ErrorRecord::Describe() const {
  UString text;
  operations->Describe(text, this);
  return text;
}

std::uint64_t ErrorRecord::GetNumberFieldDefault(const ErrorRecord*, const char*) { return 0; }

const char* ErrorRecord::GetTextFieldDefault(const ErrorRecord*, const char* name) {
  return std::strcmp(name, kModuleFieldName) == 0 ? kModuleIdentifier : nullptr;
}

const UChar* ErrorRecord::GetWideTextFieldDefault(const ErrorRecord*, const char*) { return nullptr; }

// Lives in static storage, so reporting lack of memory needs no allocation. The permanent
// reference also means a holder sees a count above 1, which makes AddReason clone the record
// rather than alter it.
ErrorRecord& ErrorRecord::OutOfMemory() {
  // Never freed: its own permanent reference keeps the count above 0.
  alignas(ErrorRecord) static unsigned char storage[kHeaderSize] = {};
  static ErrorRecord* record = [] {
    auto* r = new (storage) ErrorRecord{};
    r->count.store(1);
    r->code = kErrorOutOfMemory;
    r->operations = &kPlainOps;
    r->size = kHeaderSize;
    return r;
  }();
  return *record;
}

namespace {

// The operation tables of a typed-field class, kept inside the kind. Each
// table comes first in its entry, so a record's operations pointer leads back
// to the kind.
struct FieldKindTable {
  ErrorRecordOps ops;
  const ErrorFieldKind* kind;
};
struct FieldKindTables {
  FieldKindTable narrow;
  FieldKindTable wide;
};

}  // namespace

ErrorFieldKind::ErrorFieldKind(const char* names, std::initializer_list<ErrorFieldSpec> fields) : names_(names) {
  static_assert(sizeof(FieldKindTables) == kTablesSize);
  for (const ErrorFieldSpec& field : fields) {
    if (count_ == kMaxFields) std::abort();  // a declaration error, found by the first test
    fields_[count_++] = field;
  }
  // The tables store this, and records point into them, so the kind must stay at one address and
  // outlive the records made from it.
  new (tables_) FieldKindTables{
      {{FreeRecord, CloneSized, DescribeNarrow, KindNumberField, KindTextField, KindWideTextField, KindFieldNames},
       this},
      {{FreeRecord, CloneSized, DescribeWide, KindNumberField, KindTextField, KindWideTextField, KindFieldNames},
       this}};
}

// std::launder is needed because the tables were constructed by placement new inside a plain byte
// array.
const ErrorRecordOps* GetFieldKindOperations(const ErrorFieldKind& kind, bool wideText) {
  const auto* tables = std::launder(reinterpret_cast<const FieldKindTables*>(kind.tables_));
  return wideText ? &tables->wide.ops : &tables->narrow.ops;
}

// The names getter serves as the tag, since KindFieldNames appears in the kind tables alone.
// Without that test, a fixed table would be misread as a FieldKindTable with a kind after it.
const ErrorFieldKind* GetRecordFieldKind(const ErrorRecord* record) {
  if (record->operations->GetFieldNames != KindFieldNames) return nullptr;
  return reinterpret_cast<const FieldKindTable*>(record->operations)->kind;
}

// Code 0 means success, so it gives an empty error whatever else is passed; the other constructors
// taking a code do the same.
Error::Error(std::uint32_t code, ErrorLocation location) noexcept {
  if (code == 0) return;
  head_ = BuildRecord(code, &kPlainOps, false, {}, nullptr, {}, location);
  if (!head_) *this = OutOfMemoryError();
}

Error::Error(std::uint32_t code, const char* text, ErrorLocation location) noexcept {
  if (code == 0) return;
  head_ = BuildRecord(code, &kNarrowOps, true, SlotText{text, false}, nullptr, {}, location);
  if (!head_) *this = OutOfMemoryError();
}

Error::Error(std::uint32_t code, const UChar* text, ErrorLocation location) noexcept {
  if (code == 0) return;
  head_ = BuildRecord(code, &kWideOps, true, SlotText{text, true}, nullptr, {}, location);
  if (!head_) *this = OutOfMemoryError();
}

Error::Error(std::uint32_t code, const char* text, const ErrorFieldKind& kind,
             std::initializer_list<ErrorFieldValue> values, ErrorLocation location) noexcept {
  if (code == 0) return;
  head_ = BuildRecord(code, GetFieldKindOperations(kind, false), true, SlotText{text, false}, &kind, values, location);
  if (!head_) *this = OutOfMemoryError();
}

Error::Error(std::uint32_t code, const UChar* text, const ErrorFieldKind& kind,
             std::initializer_list<ErrorFieldValue> values, ErrorLocation location) noexcept {
  if (code == 0) return;
  head_ = BuildRecord(code, GetFieldKindOperations(kind, true), true, SlotText{text, true}, &kind, values, location);
  if (!head_) *this = OutOfMemoryError();
}

Error::Error(const Error& other) noexcept : head_(other.head_) {
  if (head_) head_->count.fetch_add(1);
}

// The incoming reference is taken before the old one is dropped, so that self-assignment does not
// free the record in between.
Error& Error::operator=(const Error& other) noexcept {
  ErrorRecord* incoming = other.head_;
  if (incoming) incoming->count.fetch_add(1);
  ReleaseChain(head_);
  head_ = incoming;
  return *this;
}

Error& Error::operator=(Error&& other) noexcept {
  if (this != &other) {
    ReleaseChain(head_);
    head_ = other.head_;
    other.head_ = nullptr;
  }
  return *this;
}

Error::~Error() { ReleaseChain(head_); }

// fetch_sub returns the count before the drop, so 1 means this was the last reference. The walk
// stops at a shared record because that record still owns the rest of the chain.
void Error::ReleaseChain(ErrorRecord* record) noexcept {
  while (record) {
    if (record->count.fetch_sub(1) != 1) return;
    ErrorRecord* reason = record->reason;
    record->operations->Free(record);
    record = reason;
  }
}

std::uint32_t Error::GetCode() const noexcept { return head_ ? head_->code : 0; }

UString Error::Describe() const { return head_ ? head_->Describe() : UString(); }

const char* Error::GetFieldNames() const { return head_ ? head_->operations->GetFieldNames(head_) : nullptr; }

ErrorLocation Error::GetLocation() const noexcept {
  if (!head_) return {};
  return ErrorLocation{head_->locationId, head_->file, head_->function, head_->line};
}

std::uint64_t Error::GetNumberField(const char* name) const {
  return head_ ? head_->operations->GetNumberField(head_, name) : 0;
}

const char* Error::GetTextField(const char* name) const {
  return head_ ? head_->operations->GetTextField(head_, name) : nullptr;
}

const UChar* Error::GetWideTextField(const char* name) const {
  return head_ ? head_->operations->GetWideTextField(head_, name) : nullptr;
}

Error Error::GetReason() const {
  if (!head_ || !head_->reason) return Error();
  head_->reason->count.fetch_add(1);
  return Adopt(head_->reason);
}

Error Error::Find(std::uint32_t code) const {
  for (ErrorRecord* record = head_; record; record = record->reason) {
    if (record->code == code) {
      record->count.fetch_add(1);
      return Adopt(record);
    }
  }
  return Error();
}

Error& Error::AddReason(const Error& reasonError) noexcept {
  ErrorRecord* reason = reasonError.head_;
  // Taken first for two reasons: releasing the old reasons cannot free the new one, and adding an
  // error to itself raises the count to 2, which forces the clone below instead of a record that
  // is its own reason.
  if (reason) reason->count.fetch_add(1);
  if (!head_) {
    head_ = reason;
    return *this;
  }
  if (head_->count.load() == 1) {
    ReleaseChain(head_->reason);
    head_->reason = reason;
    return *this;
  }
  // Other holders must keep seeing the old record, so the new link goes on a copy. Clone leaves
  // reason null, and the old reasons stay with the original.
  ErrorRecord* clone = head_->operations->Clone(head_);
  if (!clone) {
    ReleaseChain(reason);
    return *this;
  }
  clone->reason = reason;
  ReleaseChain(head_);
  head_ = clone;
  return *this;
}

Error& Error::AddPosixError(int errnoValue) noexcept {
  ErrorRecord* record = AllocateRecord(ErrorRecord::kHeaderSize);
  Error posix;
  if (record) {
    const ErrorLocation location = ERROR_LOCATION;
    record->count.store(1);
    record->code = kErrorPosix;
    record->operations = &kPosixOps;
    record->locationId = location.id;
    record->file = location.file;
    record->function = location.function;
    record->line = location.line;
    // The errno takes the size slot, so cloning must go through ClonePosix, which copies the bare
    // header; CloneSized would take errno 2 as a length of 2 bytes.
    record->size = static_cast<std::uint32_t>(errnoValue);
    posix = Adopt(record);
  } else {
    posix = OutOfMemoryError();
  }
  return AddReason(posix);
}

const Error NoError;

void ThrowError(const Error& error) { throw Error(error); }

Error MakePosixError(ErrorLocation location, std::uint32_t code) {
  // Read before the record is built, since allocating may change errno. With code 0 the error is
  // empty and the POSIX record itself becomes the head.
  const int saved = errno;
  Error error(code, location);
  error.AddPosixError(saved);
  return error;
}

Error OutOfMemoryError() noexcept {
  ErrorRecord& record = ErrorRecord::OutOfMemory();
  record.count.fetch_add(1);
  return Error::Adopt(&record);
}

}  // namespace Common
